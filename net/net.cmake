fenwa_library(net_ip SOURCES vsipaddress.cpp vsdns.cpp vssocket.cpp vsnetmodule.cpp
  DEPS foundation_strings foundation_streams foundation_module foundation_system foundation_errors foundation_threads
       portability_sys)
fenwa_library(net_sockets SOURCES vsconnection.cpp vswakesignal.cpp DEPS net_ip foundation_threads portability_sync)

fenwa_test(net_connection_test LABEL net TIMEOUT 180
  SOURCES ${CMAKE_SOURCE_DIR}/tests/net/connection_test.cpp
  DEPS net_sockets)
fenwa_test(net_dns_test LABEL net TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/net/dns_test.cpp
  DEPS net_ip)
fenwa_test(net_ip_socket_test LABEL net TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/net/ipaddress_socket_test.cpp
  DEPS net_ip foundation_streams)
fenwa_test(net_dnsmasq_test LABEL net TIMEOUT 150
  SOURCES ${CMAKE_SOURCE_DIR}/tests/net/dnsmasq_test.cpp
  DEPS net_ip)
