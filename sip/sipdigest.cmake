# Digest credentials: challenges, nonce counts and the MD5 response.
fenwa_library(sip_digest SOURCES message/sipdigest.cpp DEPS sip_text foundation_crypto foundation_system)
fenwa_test(sip_digest_test LABEL sip TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sipdigest_test.cpp
  DEPS sip_digest)
fenwa_test(sip_digest_sipp_test LABEL sip TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sipdigest_sipp_test.cpp
  DEPS sip_digest)
