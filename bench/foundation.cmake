# CVsListMap against std::unordered_map, CVsString against std::string.
add_executable(bench_foundation ${CMAKE_SOURCE_DIR}/bench/foundation_bench.cpp)
target_include_directories(bench_foundation PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_foundation PRIVATE foundation_strings benchmark::benchmark)
