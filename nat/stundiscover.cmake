# External-port discovery with STUN Binding Requests, and the STUN server list.
fenwa_library(nat_stundiscover SOURCES qorstundiscover.cpp
  DEPS nat_stun settings_accounts net_ip foundation_system)
fenwa_test(nat_stundiscover_test LABEL nat TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/stundiscover_test.cpp
  DEPS nat_stundiscover)
