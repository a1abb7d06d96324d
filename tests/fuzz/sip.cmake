fenwa_fuzzer(sip_message_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sip_message_fuzz.cpp DEPS sip_text)
fenwa_fuzzer(sip_uri_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sip_uri_fuzz.cpp DEPS sip_text)
