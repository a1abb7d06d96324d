fenwa_library(foundation_system SOURCES vssystem.cpp vsthin.cpp DEPS portability_sys portability_sync)
fenwa_library(foundation_systime SOURCES vstimestring.cpp DEPS foundation_strings foundation_system)
fenwa_test(foundation_system_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vssystem_test.cpp
  DEPS foundation_system foundation_systime)
