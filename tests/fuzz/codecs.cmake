# The low-bit-rate coders' decoders through the codec module; CODECS_FUZZ_ID
# in the environment pins one codec id.
fenwa_fuzzer(codecs_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/codecs_fuzz.cpp
  DEPS media_codecs)
