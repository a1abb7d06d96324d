fenwa_library(foundation_strings
  SOURCES vsstring.cpp vsutf8.cpp vsformat.cpp vsstringedit.cpp vshex.cpp vsmessage.cpp vsnumeric.cpp
    vsstringarchive.cpp
  DEPS foundation_system portability_files)
fenwa_test(foundation_strings_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsstring_test.cpp
  DEPS foundation_strings)
fenwa_test(foundation_list_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vslist_test.cpp
  DEPS foundation_strings)
fenwa_test(foundation_stringedit_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsstringedit_test.cpp
  DEPS foundation_strings foundation_module)
fenwa_test(foundation_numeric_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsnumeric_test.cpp
  DEPS foundation_strings)
fenwa_test(foundation_stringarchive_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsstringarchive_test.cpp
  DEPS foundation_strings foundation_streams)
fenwa_test(foundation_message_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsmessage_test.cpp
  DEPS foundation_strings foundation_module)
