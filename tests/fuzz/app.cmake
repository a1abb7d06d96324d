fenwa_fuzzer(interfaces_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/interfaces_fuzz.cpp
  DEPS interfaces_proxies)
fenwa_fuzzer(commandline_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/commandline_fuzz.cpp DEPS app_commandline)
