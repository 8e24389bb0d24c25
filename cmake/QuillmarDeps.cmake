# Imported targets for the dependencies scripts/bootstrap installs.

# Botan 3: a static amalgamation build, one per flavour (native, wasm-eh).
if(QUILLMAR_WASM)
  # Botan reports bad input by throwing and our wrappers catch it. Every
  # object of a module, Botan's included, uses the engines' own WebAssembly
  # exceptions (scripts/botan-wasm-eh.patch): Emscripten's JavaScript-based
  # model leaves the module through a JavaScript trampoline on every call that
  # may throw past a destructor, a quarter of a handshake's time. Set here, not
  # in the toolchain's initial flags, which a build folder keeps from its
  # first configuration.
  set(_botan_flavour wasm-eh)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fwasm-exceptions>)
  add_link_options(-fwasm-exceptions)
  # A build folder configured before that remembers the JavaScript-exception
  # flavour, which would not link with the module's code: move it on.
  if(QUILLMAR_BOTAN_FLAVOUR STREQUAL "wasm")
    set(QUILLMAR_BOTAN_FLAVOUR wasm-eh CACHE STRING "Which of bootstrap's Botan builds to link" FORCE)
    if(QUILLMAR_BOTAN_DIR STREQUAL "${QUILLMAR_DEPS_DIR}/botan/wasm")
      set(QUILLMAR_BOTAN_DIR "${QUILLMAR_DEPS_DIR}/botan/wasm-eh" CACHE PATH "Botan build to link" FORCE)
    endif()
  endif()
else()
  set(_botan_flavour native)
endif()
# Cross builds name their own flavour (linux-arm64, windows-amd64).
set(QUILLMAR_BOTAN_FLAVOUR "${_botan_flavour}" CACHE STRING "Which of bootstrap's Botan builds to link")
set(QUILLMAR_BOTAN_DIR "${QUILLMAR_DEPS_DIR}/botan/${QUILLMAR_BOTAN_FLAVOUR}" CACHE PATH "Botan build to link")
if(NOT EXISTS "${QUILLMAR_BOTAN_DIR}/lib/libbotan-3.a")
  message(FATAL_ERROR "Botan not found in ${QUILLMAR_BOTAN_DIR}: run scripts/bootstrap first")
endif()
add_library(Botan::Botan STATIC IMPORTED GLOBAL)
set_target_properties(Botan::Botan PROPERTIES
  IMPORTED_LOCATION "${QUILLMAR_BOTAN_DIR}/lib/libbotan-3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLMAR_BOTAN_DIR}/include")
# Botan's header is third-party: no warnings from it.
set_property(TARGET Botan::Botan PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUILLMAR_BOTAN_DIR}/include")

# A header-only library reached through a folder scripts/bootstrap links up
# (probe: a header that must be there), as an imported target of that name.
function(qm_header_folder target dir probe)
  if(NOT EXISTS "${dir}/${probe}")
    message(FATAL_ERROR "${probe} not found in ${dir}: run scripts/bootstrap first")
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dir}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dir}")
endfunction()

if(QUILLMAR_WASM OR CMAKE_CROSSCOMPILING)
  # Emscripten's sysroot and the cross compilers must not see /usr/include
  # (it would shadow their C library), so the header-only package is reached
  # through a folder of its own that scripts/bootstrap links up.
  qm_header_folder(nlohmann_json::nlohmann_json "${QUILLMAR_DEPS_DIR}/nlohmann/include" nlohmann/json.hpp)
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()

if(NOT QUILLMAR_WASM)
  find_package(Threads REQUIRED)
  if(CMAKE_CROSSCOMPILING)
    # Boost's headers are the same for every target; bootstrap links the
    # build machine's copy into a folder of its own so that a cross compiler
    # does not see the build machine's other headers.
    qm_header_folder(Boost::headers "${QUILLMAR_DEPS_DIR}/boost-headers/include" boost/version.hpp)
  else()
    find_package(Boost 1.81 REQUIRED)
  endif()
  if(WIN32)
    # Asio on Windows: Windows 10 and later, Winsock.
    set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN)
    set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
  endif()
  if(QUILLMAR_TESTS)
    find_package(GTest REQUIRED)
    find_package(benchmark QUIET)
    include(GoogleTest)
  endif()
endif()
