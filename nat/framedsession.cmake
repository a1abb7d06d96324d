# The framed TCP session shared by the relay and playlist clients.
fenwa_library(nat_framedsession SOURCES qorframedsession.cpp DEPS foundation_crypto net_sockets)
