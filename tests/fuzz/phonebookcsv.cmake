# Phone-book CSV import over arbitrary files.
if(TARGET ui_phonebookcsv)
  fenwa_fuzzer(phonebookcsv_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/phonebookcsv_fuzz.cpp DEPS ui_phonebookcsv)
endif()
