# The version the executables carry: the tag of the checked-out commit when it
# has one ("v1.2.3" gives 1.2.3), otherwise the VERSION file at the top.
file(READ "${CMAKE_SOURCE_DIR}/VERSION" _qm_version)
string(STRIP "${_qm_version}" QUILLMAR_VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/VERSION")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" describe --tags --exact-match --match "v[0-9]*" HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE _qm_tag OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _qm_tag_status ERROR_QUIET)
  if(_qm_tag_status EQUAL 0 AND _qm_tag MATCHES "^v([0-9].*)$")
    set(QUILLMAR_VERSION "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT QUILLMAR_VERSION MATCHES "^[0-9A-Za-z.+~-]+$")
  message(FATAL_ERROR "version ${QUILLMAR_VERSION}: only letters, digits and . + ~ - are allowed")
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/version.h.in" "${CMAKE_BINARY_DIR}/generated/quillmar_version.h" @ONLY)
add_library(qm_version INTERFACE)
target_include_directories(qm_version INTERFACE "${CMAKE_BINARY_DIR}/generated")
