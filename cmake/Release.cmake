# Flags of the release executables: fully static, stripped, and free of
# anything that differs between two build machines or two checkouts, so that
# two builds of one commit give the same bytes (scripts/release-check).

# Source and dependency paths are written as relative names wherever the
# compiler records them (__FILE__ in assertions and in Boost's error sources).
add_compile_options(
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build"
  "-ffile-prefix-map=${QUILLMAR_DEPS_DIR}=deps"
  -g0)
# No program interpreter, no shared libraries: the executables run on any
# kernel of their architecture, in an empty root too. MinGW: the C++ runtime,
# libgcc and the threads library are linked in; only Windows' own DLLs remain.
if(APPLE)
  # macOS has no static executables; the system's libraries stay shared.
  add_link_options(-Wl,-S,-x)
  return()
endif()
add_link_options(-static -s)
if(WIN32)
  # The PE header's time stamp would differ on every link.
  add_link_options(-Wl,--no-insert-timestamp)
  # Debian's MinGW Botan is built with stack protection, whose runtime
  # (libssp) the driver links only when told; our code gets it as well.
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong)
else()
  # The build ID is a hash of the contents, identical when they are.
  add_link_options(-Wl,--build-id=sha1)
endif()
