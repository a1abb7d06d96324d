# The menu loader over arbitrary menu texts, then a few keys on the tree it built.
if(TARGET ui_menus)
  fenwa_fuzzer(menus_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/menus_fuzz.cpp DEPS ui_menus)
endif()
