# Imported targets for the dependencies scripts/bootstrap installs.

# Botan 3: a static amalgamation build, one per flavour (native, wasm).
if(QUILLMAR_WASM)
  set(_botan_flavour wasm)
else()
  set(_botan_flavour native)
endif()
set(QUILLMAR_BOTAN_DIR "${QUILLMAR_DEPS_DIR}/botan/${_botan_flavour}" CACHE PATH "Botan build to link")
if(NOT EXISTS "${QUILLMAR_BOTAN_DIR}/lib/libbotan-3.a")
  message(FATAL_ERROR "Botan not found in ${QUILLMAR_BOTAN_DIR}: run scripts/bootstrap first")
endif()
add_library(Botan::Botan STATIC IMPORTED GLOBAL)
set_target_properties(Botan::Botan PROPERTIES
  IMPORTED_LOCATION "${QUILLMAR_BOTAN_DIR}/lib/libbotan-3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLMAR_BOTAN_DIR}/include")
# Botan's header is third-party: no warnings from it.
set_property(TARGET Botan::Botan PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUILLMAR_BOTAN_DIR}/include")

if(QUILLMAR_WASM)
  # Emscripten's sysroot must not see /usr/include (it would shadow its C
  # library), so the header-only package is reached through a folder of its
  # own that scripts/bootstrap links up.
  set(_qm_nlohmann "${QUILLMAR_DEPS_DIR}/nlohmann/include")
  if(NOT EXISTS "${_qm_nlohmann}/nlohmann/json.hpp")
    message(FATAL_ERROR "nlohmann/json.hpp not found in ${_qm_nlohmann}: run scripts/bootstrap first")
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_qm_nlohmann}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_qm_nlohmann}")
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()

if(NOT QUILLMAR_WASM)
  find_package(Threads REQUIRED)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  find_package(Boost 1.81 REQUIRED)
  include(GoogleTest)
endif()
