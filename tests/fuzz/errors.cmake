fenwa_fuzzer(errors_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/errors_fuzz.cpp DEPS foundation_errors)
