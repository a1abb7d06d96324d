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

# Spandsp's LPC-10 exports this coder's names, so it runs in a program of its own.
add_executable(codecs_spandsp_lpc10_tool ${CMAKE_SOURCE_DIR}/tests/codecs/spandsp_lpc10_tool.cpp)
target_link_libraries(codecs_spandsp_lpc10_tool PRIVATE PkgConfig::SPANDSP)
fenwa_test(codecs_lpc10_test LABEL codecs
  SOURCES ${CMAKE_SOURCE_DIR}/tests/codecs/lpc10_test.cpp
  DEPS codecs_cores media_testutil)
add_dependencies(codecs_lpc10_test codecs_spandsp_lpc10_tool)
target_compile_definitions(codecs_lpc10_test PRIVATE
  SPANDSP_LPC10_TOOL="$<TARGET_FILE:codecs_spandsp_lpc10_tool>"
  LPC10_VOICING_FLOOR=95 LPC10_RMS_FLOOR=95 LPC10_PITCH_FLOOR=90 LPC10_FLOOR=5.5)
fenwa_test(codecs_celp_test LABEL codecs
  SOURCES ${CMAKE_SOURCE_DIR}/tests/codecs/celp_test.cpp
  DEPS codecs_cores media_testutil)
target_compile_definitions(codecs_celp_test PRIVATE CELP_FLOOR=4.5)
fenwa_test(codecs_module_test LABEL codecs
  SOURCES ${CMAKE_SOURCE_DIR}/tests/codecs/module_test.cpp
  DEPS media_codecs media_testutil)
