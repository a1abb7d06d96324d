# Envelope receive path and cipher reads over truncated ciphertext.
fenwa_fuzzer(marshal_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/marshal_fuzz.cpp DEPS foundation_crypto)
fenwa_fuzzer(cipher_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/cipher_fuzz.cpp DEPS foundation_crypto)
