fenwa_library(foundation_strings
  SOURCES vsstring.cpp vsutf8.cpp vsformat.cpp vshex.cpp
  DEPS foundation_system)
fenwa_test(foundation_strings_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsstring_test.cpp
  DEPS foundation_strings)
fenwa_test(foundation_list_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vslist_test.cpp
  DEPS foundation_strings)
