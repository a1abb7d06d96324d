# Lines on the display and dialing: the component without a display against
# recording peers.
fenwa_test(ui_lines_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/lines_test.cpp
  DEPS ui_sipui)
set_tests_properties(ui_lines_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")
