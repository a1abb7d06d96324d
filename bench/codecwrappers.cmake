# Time per 20 ms frame through each codec wrapper beside the codec library called directly.
if(TARGET media_codecwrappers)
  find_library(FENWA_BENCH_WRAP_GSM_LIBRARY gsm REQUIRED)
  add_executable(bench_codecwrappers ${CMAKE_SOURCE_DIR}/bench/codecwrappers_bench.cpp)
  target_link_libraries(bench_codecwrappers PRIVATE media_codecwrappers media_testutil
    ${FENWA_BENCH_WRAP_GSM_LIBRARY})
endif()
