fenwa_fuzzer(interfaces_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/interfaces_fuzz.cpp
  DEPS app_interfaces)
target_include_directories(interfaces_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
fenwa_fuzzer(commandline_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/commandline_fuzz.cpp DEPS app_commandline)
