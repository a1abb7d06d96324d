# The SIP engine component.
fenwa_library(sip_engine SOURCES qorsipprotocol.cpp DEPS app_interfaces app_services foundation_threads net_sockets)
