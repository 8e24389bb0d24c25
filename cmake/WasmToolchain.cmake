# Emscripten toolchain with the binaryen tools scripts/bootstrap assembled: the
# system's binaryen is too old for -Oz, so every emcc call (CMake passes compile flags to the link step too)
# reads a config that points at the newer one.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
get_filename_component(_qm_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# (bootstrap writes it where QUILLMAR_DEPS_DIR says, as the rest of the build reads it)
if(DEFINED ENV{QUILLMAR_DEPS_DIR} AND NOT "$ENV{QUILLMAR_DEPS_DIR}" STREQUAL "")
  set(_qm_em_config "$ENV{QUILLMAR_DEPS_DIR}/emscripten.config")
else()
  set(_qm_em_config "${_qm_root}/build/deps/emscripten.config")
endif()
# (The exception model is set in QuillmarDeps.cmake, with Botan's flavour.)
if(EXISTS "${_qm_em_config}")
  set(CMAKE_C_FLAGS_INIT "--em-config ${_qm_em_config}")
  set(CMAKE_CXX_FLAGS_INIT "--em-config ${_qm_em_config}")
endif()

# The client core is downloaded by every visitor: optimise every library for
# size with link-time optimisation, not only the final link (CMake puts these
# flags on the link line too). They are the cached flags themselves: CMake
# appends its own "-Os -DNDEBUG" to a _INIT value, and of two -O flags the last
# wins, so the libraries were built -Os (main.wasm 537,796 bytes; -Oz: 475,135).
foreach(_qm_lang C CXX)
  # (A build folder configured before holds that value in its cache.)
  if("$CACHE{CMAKE_${_qm_lang}_FLAGS_MINSIZEREL}" STREQUAL "-Oz -flto -DNDEBUG -Os -DNDEBUG")
    unset(CMAKE_${_qm_lang}_FLAGS_MINSIZEREL CACHE)
  endif()
  set(CMAKE_${_qm_lang}_FLAGS_MINSIZEREL "-Oz -flto -DNDEBUG" CACHE STRING "Flags of the size-optimised build")
endforeach()
