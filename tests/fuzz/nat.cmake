fenwa_fuzzer(nat_stun_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/nat_stun_fuzz.cpp DEPS nat_stun)
