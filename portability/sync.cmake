# Threads, synchronisation objects, thread-local storage and message queues.
fenwa_library(portability_sync SOURCES sync.cpp msgqueue.cpp)
