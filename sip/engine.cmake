# Predicates over the shared line states and NAT modes.
fenwa_library(sip_linestate SOURCES engine/siplinestate.cpp DEPS interfaces_proxies)

# The SIP engine component: shell, transport, registration, calls and
# transactions, with the line code.
fenwa_library(sip_engine
  SOURCES engine/qorsipprotocol.cpp engine/qorsiptransport.cpp engine/qorsipregister.cpp engine/qorsipcall.cpp engine/qorsiprequest.cpp
    engine/qorsiplines.cpp engine/qorsipoutgoing.cpp engine/qorsipincoming.cpp engine/qorsipsdpglue.cpp engine/qorsipresolver.cpp
    engine/qorsipsubscribe.cpp engine/qorsipnextdue.cpp
  DEPS sip_linestate sip_text sip_digest sip_sdp sip_mwi interfaces_services interfaces_proxies settings_accounts settings_codectable settings_store nat_stundiscover net_sockets
    net_ip foundation_crypto foundation_system foundation_threads)

# A program that runs the engine with recording stand-ins for its peers, for
# end-to-end checks against real SIP peers.
add_executable(sipengine_driver ${CMAKE_SOURCE_DIR}/tests/sip/sipengine_driver.cpp)
target_include_directories(sipengine_driver PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(sipengine_driver PRIVATE sip_engine Threads::Threads)

# The engine end to end, one program per topic (tests/sip/sipengine_rig.h
# holds what they share).
foreach(_topic registration calls hold transfer mwi served pathmove)
  fenwa_test(sip_engine_${_topic}_test LABEL sip TIMEOUT 320
    SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sipengine_${_topic}_test.cpp
    DEPS sip_engine)
  target_compile_definitions(sip_engine_${_topic}_test PRIVATE SIPENGINE_DRIVER="$<TARGET_FILE:sipengine_driver>")
  add_dependencies(sip_engine_${_topic}_test sipengine_driver)
endforeach()
# Three namespace groups of up to 200 s each (real registrar timers).
set_tests_properties(sip_engine_registration_test PROPERTIES TIMEOUT 600)

# Host names of the account's servers and of dialled targets, against a DNS
# server the test plays or dnsmasq, with kamailio and baresip; one case
# waits out a minute of real time.
fenwa_test(sip_engine_dns_test LABEL sip TIMEOUT 360
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sipengine_dns_test.cpp
  DEPS sip_engine foundation_strings)
target_compile_definitions(sip_engine_dns_test PRIVATE SIPENGINE_DRIVER="$<TARGET_FILE:sipengine_driver>")
add_dependencies(sip_engine_dns_test sipengine_driver)

# Routes, proxies and servers given by name, through kamailio and dnsmasq.
fenwa_test(sip_routes_test LABEL sip TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/siproutes_test.cpp
  DEPS foundation_strings)
target_compile_definitions(sip_routes_test PRIVATE SIPENGINE_DRIVER="$<TARGET_FILE:sipengine_driver>")
add_dependencies(sip_routes_test sipengine_driver)

# A peer that answers 491 to every re-INVITE, played by sipp.
fenwa_test(sip_request_pending_test LABEL sip TIMEOUT 150
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/siprequestpending_test.cpp
  DEPS foundation_strings)
target_compile_definitions(sip_request_pending_test PRIVATE SIPENGINE_DRIVER="$<TARGET_FILE:sipengine_driver>")
add_dependencies(sip_request_pending_test sipengine_driver)

# Message waiting through a proxy, its tags and its end.
fenwa_test(sip_mwi_test LABEL sip TIMEOUT 480
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sipmwi_test.cpp
  DEPS foundation_strings)
target_compile_definitions(sip_mwi_test PRIVATE SIPENGINE_DRIVER="$<TARGET_FILE:sipengine_driver>")
add_dependencies(sip_mwi_test sipengine_driver)
