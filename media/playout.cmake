# An hour of received audio through the playback path on an emulated clock:
# all computing, so a loaded machine makes it slow (4 minutes under ASan at a
# load of 30), never wrong.
# The packets may go through the jitter buffer first (media_rtp, rtp.cmake).
fenwa_test(media_playout_test LABEL media TIMEOUT 900
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/playout_test.cpp
  DEPS media_audiomanager media_rtp)
