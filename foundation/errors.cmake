fenwa_library(foundation_errors SOURCES vserror.cpp vserrorsink.cpp
  DEPS foundation_strings foundation_system portability_sync portability_registry)
fenwa_test(foundation_errors_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vserror_test.cpp
  DEPS foundation_errors)
