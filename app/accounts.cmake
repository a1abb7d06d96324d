# Codec table, SIP account records, network settings and local address discovery.
fenwa_library(app_codectable SOURCES qorcodectable.cpp DEPS app_settings)

fenwa_test(app_codectable_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorcodectable_test.cpp
  DEPS app_codectable)
fenwa_library(app_accounts SOURCES qorproxyinfo.cpp qornetworksettings.cpp
  DEPS app_settings sip_text net_ip)

fenwa_test(app_proxyinfo_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorproxyinfo_test.cpp
  DEPS app_accounts)
fenwa_test(app_networksettings_test LABEL app TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qornetworksettings_test.cpp
  DEPS app_accounts)
