# STUN messages.
fenwa_library(nat_stun SOURCES qorstunmessage.cpp
  DEPS net_ip foundation_crypto_core foundation_system foundation_strings)
fenwa_test(nat_stun_test LABEL nat TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/stunmessage_test.cpp
  DEPS nat_stun)
