# Mouth-to-ear delay, playout drift and CPU of a whole call, beside baresip.
add_executable(bench_audiocall ${CMAKE_SOURCE_DIR}/bench/audiocall_bench.cpp)
target_include_directories(bench_audiocall PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(bench_audiocall fenwa fakeoss_preload)
target_compile_definitions(bench_audiocall PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>"
  FAKEOSS_PRELOAD_LIB="$<TARGET_FILE:fakeoss_preload>"
  FENWA_STALL_RELAY="${CMAKE_SOURCE_DIR}/tests/media/stall_relay.py")
