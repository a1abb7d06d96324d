# The mix of a three-way conference: how often each side's delay moves, and
# how much of its speech those moves cut.
add_executable(bench_conference ${CMAKE_SOURCE_DIR}/bench/conference_bench.cpp)
target_include_directories(bench_conference PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_conference PRIVATE Threads::Threads)
add_dependencies(bench_conference fenwa)
target_compile_definitions(bench_conference PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
