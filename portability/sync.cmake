# Threads, synchronisation objects, thread-local storage and message queues.
fenwa_library(portability_sync SOURCES sync.cpp msgqueue.cpp DEPS portability_panic)
fenwa_test(portability_sync_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/sync_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/portability/msgqueue_test.cpp
  DEPS portability_sync TIMEOUT 120)
