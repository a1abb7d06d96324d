# The RTP manager component.
fenwa_library(media_rtpmanager SOURCES qorrtpmanager.cpp DEPS app_interfaces app_services foundation_threads net_sockets)
