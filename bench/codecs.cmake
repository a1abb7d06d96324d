# Time per frame of each low-bit-rate coder beside spandsp and codec2 (both loaded at run time).
add_executable(bench_codecs ${CMAKE_SOURCE_DIR}/bench/codecs_bench.cpp)
target_link_libraries(bench_codecs PRIVATE codecs_cores ${CMAKE_DL_LIBS})
