# The SIP engine component: shell, transport, registration, calls and
# transactions, with the line code.
fenwa_library(sip_engine
  SOURCES qorsipprotocol.cpp qorsiptransport.cpp qorsipregister.cpp qorsipcall.cpp qorsiprequest.cpp
    qorsiplines.cpp qorsipoutgoing.cpp qorsipincoming.cpp qorsipsdpglue.cpp
  DEPS sip_text sip_digest sip_sdp sip_mwi app_interfaces app_accounts app_codectable app_settings nat_stundiscover net_sockets
    net_ip foundation_crypto foundation_system foundation_threads)
