# The jitter buffer on replayed traces beside speexdsp's jitter buffer and a
# fixed-delay oracle: late loss and added delay.
if(NOT TARGET PkgConfig::SPEEXDSP)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
endif()
add_executable(bench_rtp ${CMAKE_SOURCE_DIR}/bench/rtp_bench.cpp)
target_include_directories(bench_rtp PRIVATE ${CMAKE_SOURCE_DIR}/tests/media)
target_link_libraries(bench_rtp PRIVATE media_rtp PkgConfig::SPEEXDSP)
