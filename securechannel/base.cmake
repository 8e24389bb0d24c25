# The pure half of the secure channel: identities, handshake messages and
# line codec, key schedule and trust store.
qm_library(qm_securechannel_base
  SOURCES identity.cc primitives.cc messages.cc kdf.cc pinstore.cc
  DEPS qm_common qm_korvex Botan::Botan nlohmann_json::nlohmann_json)

qm_test(securechannel_base_test
  SOURCES tests/identity_test.cc tests/messages_test.cc tests/kdf_test.cc tests/pinstore_test.cc
  DEPS qm_securechannel_base)

qm_benchmark(securechannel_base_bench
  SOURCES base_bench.cc
  DEPS qm_securechannel_base)

# Built only by the fuzz preset (clang with -fsanitize=fuzzer-no-link).
if(QUILLMAR_FUZZ AND NOT QUILLMAR_WASM)
  add_executable(securechannel_base_fuzz base_fuzz.cc)
  target_link_libraries(securechannel_base_fuzz PRIVATE qm_securechannel_base)
  target_link_options(securechannel_base_fuzz PRIVATE -fsanitize=fuzzer)
  qm_warnings(securechannel_base_fuzz)
endif()
