fenwa_library(foundation_errors SOURCES vserror.cpp DEPS foundation_strings foundation_system portability_sync)
fenwa_test(foundation_errors_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vserror_test.cpp
  DEPS foundation_errors)
