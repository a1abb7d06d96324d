# The SIP engine component: shell, transport, registration, calls and
# transactions, with the line code.
fenwa_library(sip_engine
  SOURCES qorsipprotocol.cpp qorsiptransport.cpp qorsipregister.cpp qorsipcall.cpp qorsiprequest.cpp
    qorsiplines_pending.cpp
  DEPS sip_text sip_digest app_interfaces app_accounts app_codectable app_settings nat_stundiscover net_sockets
    net_ip foundation_crypto foundation_system foundation_threads)
