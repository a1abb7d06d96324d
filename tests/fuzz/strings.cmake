fenwa_fuzzer(strings_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/strings_fuzz.cpp
  DEPS foundation_strings foundation_streams)
fenwa_fuzzer(containers_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/containers_fuzz.cpp
  DEPS foundation_strings)
