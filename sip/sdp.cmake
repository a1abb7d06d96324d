# SDP of the audio stream and the message-summary body: plain text units the
# engine uses, tested alone.
fenwa_library(sip_sdp SOURCES message/sipsdp.cpp DEPS foundation_crypto_core)
fenwa_library(sip_mwi SOURCES message/sipmessagesummary.cpp)
fenwa_test(sip_sdp_test LABEL sip
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sipsdp_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sip/sipmessagesummary_test.cpp
  DEPS sip_sdp sip_mwi)
