# The RTP manager component: per line RTP and RTCP sockets, source checks,
# relayed ports, external-port checks and the line's jitter buffer.
if(TARGET media_rtp AND TARGET net_sockets AND TARGET app_interfaces AND TARGET app_services)
  fenwa_library(media_rtpmanager SOURCES qorrtpmanager.cpp
    DEPS media_rtp nat_stundiscover net_sockets app_services app_interfaces app_accounts app_settings foundation_threads)
  fenwa_test(media_rtpmanager_test LABEL media TIMEOUT 120
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/rtpmanager_test.cpp
    DEPS media_rtpmanager)
  target_include_directories(media_rtpmanager_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
endif()
