# Tests of the relay's HTTP side: helpers in-process, the server with test
# handlers, and the quillmar-relay executable driven from outside.
set(_qm_relay_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)

qm_test(relay_http_test
  SOURCES ${_qm_relay_tests}/relay_http_unit_test.cc ${_qm_relay_tests}/relay_server_test.cc
    ${_qm_relay_tests}/relay_limits_test.cc
  DEPS qm_relay_http)

# The test links the executable's own asset tree to know which default source
# the executable announces: the tree, or ./web/static when the build carries none.
qm_test(relay_process_test
  SOURCES ${_qm_relay_tests}/relay_cli_test.cc ${_qm_relay_tests}/relay_static_test.cc
  DEPS qm_relay_embedded Threads::Threads qm_version)
target_compile_definitions(relay_process_test PRIVATE
  QM_RELAY_BINARY="$<TARGET_FILE:quillmar-relay>")
add_dependencies(relay_process_test quillmar-relay)

if(TARGET qm_embed_gen)
  qm_test(relay_embed_gen_test SOURCES ${_qm_relay_tests}/embed_gen_test.cc)
  target_compile_definitions(relay_embed_gen_test PRIVATE QM_EMBED_GEN="$<TARGET_FILE:qm_embed_gen>")
  add_dependencies(relay_embed_gen_test qm_embed_gen)
endif()

# The metrics exposition and its listener, with the hub in-process.
qm_test(relay_metrics_test SOURCES ${_qm_relay_tests}/metrics_test.cc DEPS qm_relay_http qm_relay_hub)
