# Lateness of a 20 ms time-out against its due times, beside a timerfd loop.
add_executable(bench_timer ${CMAKE_SOURCE_DIR}/bench/timer_bench.cpp)
target_include_directories(bench_timer PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_timer PRIVATE foundation_threads foundation_system)
