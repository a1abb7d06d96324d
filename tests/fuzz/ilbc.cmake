# The iLBC decoder over arbitrary frames and losses.
fenwa_fuzzer(ilbc_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/ilbc_fuzz.cpp DEPS media_ilbc
  SEEDS ${CMAKE_SOURCE_DIR}/tests/data/ilbc)
