# The transport channel and the handshake drivers, on the cooperative runtime.
qm_library(qm_securechannel
  SOURCES channel.cc handshake.cc
  DEPS qm_securechannel_base qm_runtime qm_korvex)

qm_test(securechannel_channel_test
  SOURCES tests/channel_test.cc tests/driver_test.cc
  DEPS qm_securechannel)

qm_benchmark(securechannel_bench
  SOURCES tests/channel_bench.cc
  DEPS qm_securechannel)

# The same figures in the WebAssembly build, under Node:
#   node securechannel_wasm_bench.js [handshakes]
if(QUILLMAR_WASM)
  add_executable(securechannel_wasm_bench tests/channel_wasm_bench.cc)
  target_include_directories(securechannel_wasm_bench PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(securechannel_wasm_bench PRIVATE qm_securechannel)
  target_link_options(securechannel_wasm_bench PRIVATE -sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=node)
endif()
