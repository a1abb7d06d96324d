# Reference counting, locks and events, library threads and queue threads, timers.
fenwa_library(foundation_threads SOURCES vsreference.cpp vsthread.cpp vstimer.cpp
  DEPS portability_sync foundation_system $<TARGET_NAME_IF_EXISTS:foundation_errors>)
fenwa_test(foundation_threads_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsreference_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/foundation/vsthread_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/foundation/vstimer_test.cpp
  DEPS foundation_threads TIMEOUT 120)
