fenwa_library(foundation_crypto_core SOURCES vsdigestcore.cpp vsciphercore.cpp)
fenwa_test(foundation_crypto_core_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsdigestcore_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/foundation/vsciphercore_test.cpp
  DEPS foundation_crypto_core)
