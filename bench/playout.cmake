# Playout delay over an hour-long call on an emulated clock, fast and slow senders.
add_executable(bench_playout ${CMAKE_SOURCE_DIR}/bench/playout_bench.cpp)
target_include_directories(bench_playout PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_playout PRIVATE media_audiomanager media_rtp Threads::Threads)
