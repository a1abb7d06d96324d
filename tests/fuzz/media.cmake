# Every decode entry point of the codec layer and the DSP blocks.
fenwa_fuzzer(media_codecs_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/media_codecs_fuzz.cpp
  DEPS media_codecs)
