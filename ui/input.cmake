# The phone window's buttons, handset, mouse and keyboard without a display.
fenwa_test(ui_input_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/input_test.cpp
  DEPS ui_sipui)
target_include_directories(ui_input_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ui_input_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")
