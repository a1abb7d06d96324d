# The low-bit-rate voice coders that the codec module's table reaches.
fenwa_library(codecs_cores
  SOURCES adpcm.cpp lpc.cpp openlpc.cpp lpc10.cpp
          celp.cpp celpenc.cpp
  DEPS foundation_system)

if(NOT TARGET PkgConfig::SPANDSP)
  pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
endif()
fenwa_test(codecs_adpcm_test LABEL codecs
  SOURCES ${CMAKE_SOURCE_DIR}/tests/codecs/adpcm_test.cpp
  DEPS codecs_cores media_codecs media_testutil PkgConfig::SPANDSP)
fenwa_test(codecs_lpc_test LABEL codecs
  SOURCES ${CMAKE_SOURCE_DIR}/tests/codecs/lpc_test.cpp
  DEPS codecs_cores media_testutil)
target_compile_definitions(codecs_lpc_test PRIVATE LPC_FLOOR=2.5 OPENLPC_FLOOR=5.5)
