# The RTP receive path of the jitter buffer.
fenwa_fuzzer(rtp_receive_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/rtp_receive_fuzz.cpp
  DEPS media_rtp)
