fenwa_fuzzer(accounts_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/accounts_fuzz.cpp DEPS settings_accounts)
