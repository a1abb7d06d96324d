fenwa_fuzzer(ini_parse_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/ini_parse_fuzz.cpp DEPS settings_ini)
fenwa_fuzzer(ini_instructions_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/ini_instructions_fuzz.cpp
  DEPS settings_ini)
fenwa_fuzzer(url_macros_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/url_macros_fuzz.cpp
  DEPS settings_store)
