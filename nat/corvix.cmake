# The relay client component.
fenwa_library(nat_corvix SOURCES qorcorvix.cpp
  DEPS nat_marshal nat_framedsession nat_firewall app_interfaces app_services app_settings app_accounts foundation_threads
    foundation_crypto net_sockets net_ip)
fenwa_test(nat_corvix_test LABEL nat TIMEOUT 180
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/corvix_test.cpp
  DEPS nat_corvix)
target_include_directories(nat_corvix_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
# A whole call of the program through the fake relay to sipp.
fenwa_test(nat_corvix_call_test LABEL nat TIMEOUT 150
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/corvix_call_test.cpp
  DEPS app_settings)
target_include_directories(nat_corvix_call_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
add_dependencies(nat_corvix_call_test fenwa)
target_compile_definitions(nat_corvix_call_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
