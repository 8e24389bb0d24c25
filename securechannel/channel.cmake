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
