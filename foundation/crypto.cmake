fenwa_library(foundation_crypto_core SOURCES vsdigestcore.cpp vsciphercore.cpp)
fenwa_test(foundation_crypto_core_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsdigestcore_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/foundation/vsciphercore_test.cpp
  DEPS foundation_crypto_core)

fenwa_library(foundation_crypto SOURCES vsdigest.cpp vscipher.cpp vsmarshal.cpp
  DEPS foundation_crypto_core foundation_streams foundation_filestream foundation_strings
       foundation_system)
fenwa_test(foundation_crypto_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsdigest_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/foundation/vscipher_test.cpp
  DEPS foundation_crypto)
fenwa_test(foundation_marshal_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsmarshal_test.cpp
  DEPS foundation_crypto)
