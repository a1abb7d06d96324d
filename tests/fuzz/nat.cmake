fenwa_fuzzer(nat_stun_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/nat_stun_fuzz.cpp DEPS nat_stun
  SEEDS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/stun)
fenwa_fuzzer(nat_marshal_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/nat_marshal_fuzz.cpp DEPS nat_marshal)
fenwa_fuzzer(nat_firewall_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/nat_firewall_fuzz.cpp DEPS nat_firewall)
fenwa_fuzzer(nat_corvix_stream_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/nat_corvix_stream_fuzz.cpp DEPS nat_corvix)
