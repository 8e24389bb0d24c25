# RFC 8032 section 7.1, test 1: the native derivation must give the published key.
execute_process(COMMAND ${EXE} 9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
  message(FATAL_ERROR "unexpected public key: '${out}' (exit ${rc})")
endif()
