# Our own iLBC speech codec (20 and 30 ms frames). Decoded samples must follow
# other decoders exactly: single-precision steps in source order, no contraction
# into fused multiply-adds.
fenwa_library(media_ilbc
  SOURCES ilbc/tables.cpp ilbc/common.cpp ilbc/decoder.cpp ilbc/encoder.cpp)
target_compile_options(media_ilbc PRIVATE -ffp-contract=off -fno-fast-math)

fenwa_test(media_ilbc_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/ilbc_test.cpp
  DEPS media_ilbc media_testutil)
