# The pure half of the secure channel: identities, handshake messages and
# line codec, key schedule and trust store.
qm_library(qm_securechannel_base
  SOURCES identity.cc primitives.cc messages.cc kdf.cc pinstore.cc extension.cc
  DEPS qm_common qm_korvex Botan::Botan nlohmann_json::nlohmann_json)

qm_test(securechannel_base_test
  SOURCES tests/identity_test.cc tests/messages_test.cc tests/kdf_test.cc tests/pinstore_test.cc
  DEPS qm_securechannel_base)

qm_benchmark(securechannel_base_bench
  SOURCES base_bench.cc
  DEPS qm_securechannel_base)
