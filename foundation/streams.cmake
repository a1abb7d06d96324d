fenwa_library(foundation_streams SOURCES vsstream.cpp DEPS foundation_system foundation_threads)
fenwa_test(foundation_streams_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsstream_test.cpp
  DEPS foundation_streams)
