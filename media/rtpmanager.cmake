# The RTP manager component: per line RTP and RTCP sockets, source checks,
# relayed ports, external-port checks and the line's jitter buffer.
if(TARGET media_rtp AND TARGET net_sockets AND TARGET interfaces_proxies AND TARGET interfaces_services)
  fenwa_library(media_rtpmanager SOURCES qorrtpmanager.cpp
    DEPS media_rtp nat_stundiscover net_sockets interfaces_services interfaces_proxies settings_accounts settings_store foundation_threads)
  fenwa_test(media_rtpmanager_test LABEL media TIMEOUT 120
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/rtpmanager_test.cpp
    DEPS media_rtpmanager)
endif()

# Whole calls with the program itself whose media source changes under way
# (a NAT rebinding, a new SSRC, a stranger while ringing), against a python peer.
fenwa_test(media_rtplatchcall_test LABEL media TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/rtplatchcall_test.cpp)
add_dependencies(media_rtplatchcall_test fenwa)
target_compile_definitions(media_rtplatchcall_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
