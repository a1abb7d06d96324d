# Message classes of the playlist protocol.
fenwa_library(playlist_marshal SOURCES qormarshalpellam.cpp DEPS nat_marshal)
fenwa_test(playlist_marshal_test LABEL playlist TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/playlist/marshal_test.cpp
  DEPS playlist_marshal)
