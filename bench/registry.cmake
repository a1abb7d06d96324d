# Registry: load, 10,000 value writes and one flush, against xmllint parsing the same file.
add_executable(bench_registry ${CMAKE_CURRENT_SOURCE_DIR}/registry_bench.cpp)
target_link_libraries(bench_registry PRIVATE portability_registry)
