# Completion jitter of 20 ms headers on the emulated device, and the poll threads' CPU time.
add_executable(bench_audio ${CMAKE_SOURCE_DIR}/bench/audio_bench.cpp)
target_include_directories(bench_audio PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_audio PRIVATE portability_wave fakeoss Threads::Threads)
