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

find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  # The header-only package; in the WebAssembly build the system's CMake
  # package is not on emscripten's search path, so point at the header.
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "/usr/include")
endif()

if(NOT QUILLMAR_WASM)
  find_package(Threads REQUIRED)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  find_package(Boost 1.81 REQUIRED)
  include(GoogleTest)
endif()
