# An hour of received audio through the playback path on an emulated clock.
fenwa_test(media_playout_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/playout_test.cpp
  DEPS media_audiomanager)
