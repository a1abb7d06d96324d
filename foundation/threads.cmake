# Reference counting, locks and events, library threads and queue threads, timers.
fenwa_library(foundation_threads SOURCES vsreference.cpp vsthread.cpp vstimer.cpp
  DEPS portability_sync foundation_system $<TARGET_NAME_IF_EXISTS:foundation_errors>)
fenwa_test(foundation_threads_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsreference_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/foundation/vsthread_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/foundation/vstimer_test.cpp
  DEPS foundation_threads foundation_proxy TIMEOUT 120)

# Wall-clock steps under faketime, run in a child process.
add_executable(threads_clockstep_probe ${CMAKE_SOURCE_DIR}/tests/foundation/clockstep_probe.cpp)
target_include_directories(threads_clockstep_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(threads_clockstep_probe PRIVATE foundation_threads)
fenwa_test(foundation_threads_clockstep_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/clockstep_test.cpp TIMEOUT 60)
target_compile_definitions(foundation_threads_clockstep_test PRIVATE
  CLOCKSTEP_PROBE="$<TARGET_FILE:threads_clockstep_probe>")
add_dependencies(foundation_threads_clockstep_test threads_clockstep_probe)

# Timer rate in real time: alone, so other tests do not steal its ticks.
fenwa_test(foundation_threads_realtime_test LABEL foundation SERIAL
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vstimer_realtime_test.cpp
  DEPS foundation_threads TIMEOUT 60)
