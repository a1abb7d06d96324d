fenwa_fuzzer(net_dns_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/net_dns_fuzz.cpp DEPS net_ip)
