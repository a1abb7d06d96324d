# CPU and thread wake-ups of the registered, idle program beside baresip.
add_executable(bench_idle ${CMAKE_SOURCE_DIR}/bench/idle_bench.cpp)
target_include_directories(bench_idle PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(bench_idle fenwa)
target_compile_definitions(bench_idle PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
