# The relay client component.
fenwa_library(nat_corvix SOURCES qorcorvix.cpp qorrecentnumbers.cpp
  DEPS nat_marshal nat_framedsession nat_firewall interfaces_proxies interfaces_services settings_store settings_accounts foundation_threads
    foundation_crypto net_sockets net_ip)
fenwa_test(nat_recentnumbers_test LABEL nat
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/recentnumbers_test.cpp
  DEPS nat_corvix)
# The sweeps of the relay's numbers make this one busy under the sanitizers.
fenwa_test(nat_corvix_test LABEL nat TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/corvix_test.cpp
  DEPS nat_corvix)
# Whole calls of the program through the fake relay to sipp.
fenwa_test(nat_corvix_call_test LABEL nat TIMEOUT 360
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/corvix_call_test.cpp
  DEPS settings_store)
add_dependencies(nat_corvix_call_test fenwa)
target_compile_definitions(nat_corvix_call_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
# The provider's settings arriving after a direct registration and moving SIP
# and RTP onto the relay, with the program itself, kamailio and baresip.
fenwa_test(nat_latesettings_test LABEL nat TIMEOUT 450
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/latesettings_test.cpp)
add_dependencies(nat_latesettings_test fenwa)
target_compile_definitions(nat_latesettings_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
