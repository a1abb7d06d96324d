fenwa_library(portability_sys SOURCES syscalls.cpp)
fenwa_test(portability_sys_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/syscalls_test.cpp
  DEPS portability_sys foundation_system)
