# Seeds: sip_message_fuzz takes tests/data/rfc4475 (the torture messages),
# sip_uri_fuzz takes tests/fuzz/corpus/sip_uri (rows of the URI and contact
# tables, first byte picking the target); both take tests/fuzz/sip.dict, e.g.
#   sip_message_fuzz -dict=tests/fuzz/sip.dict NEW_CORPUS tests/data/rfc4475
fenwa_fuzzer(sip_message_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sip_message_fuzz.cpp DEPS sip_text
  SEEDS ${CMAKE_SOURCE_DIR}/tests/data/rfc4475 DICT ${CMAKE_SOURCE_DIR}/tests/fuzz/sip.dict)
fenwa_fuzzer(sip_uri_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sip_uri_fuzz.cpp DEPS sip_text
  DICT ${CMAKE_SOURCE_DIR}/tests/fuzz/sip.dict)
