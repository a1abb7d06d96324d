# Firewall-type and keep-alive-duration discovery, and the address-echo reader.
fenwa_library(nat_firewall SOURCES qorfirewalldiscover.cpp
  DEPS nat_stundiscover nat_stun web_httpfetch interfaces_proxies settings_accounts net_ip foundation_system)
fenwa_test(nat_firewall_test LABEL nat TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/firewalldiscover_test.cpp
  DEPS nat_firewall)
