# The room hub (library qm_relay_hub) and its tests.
qm_library(qm_relay_hub
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hub.cc
  DEPS qm_ws qm_common qm_relay_sys qm_relay_admission Boost::headers Threads::Threads)

qm_test(hub_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/hub_test.cc DEPS qm_relay_hub)

# The hub tests also run against the executable when the build has one; its
# target is defined after this file, so look for it once the folder is read.
function(_qm_hub_test_against_executable)
  if(TARGET hub_test AND TARGET quillmar-relay)
    target_compile_definitions(hub_test PRIVATE QM_RELAY_BIN="$<TARGET_FILE:quillmar-relay>")
    add_dependencies(hub_test quillmar-relay)
  endif()
endfunction()
cmake_language(DEFER CALL _qm_hub_test_against_executable)
