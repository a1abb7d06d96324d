# Time per 30 ms frame of our iLBC codec beside ffmpeg's iLBC decoder (libavcodec)
# and the GSM and Speex encoders.
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
find_library(FENWA_BENCH_GSM_LIBRARY gsm REQUIRED)
add_executable(bench_ilbc ${CMAKE_SOURCE_DIR}/bench/ilbc_bench.cpp)
target_compile_definitions(bench_ilbc PRIVATE FENWA_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
target_link_libraries(bench_ilbc PRIVATE media_ilbc PkgConfig::AVCODEC PkgConfig::SPEEX
  ${FENWA_BENCH_GSM_LIBRARY})
