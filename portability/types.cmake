fenwa_test(portability_types_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/win32types_test.cpp)
