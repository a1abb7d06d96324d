# The phone window's buttons, handset, mouse and keyboard without a display.
fenwa_test(ui_input_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/input_test.cpp
  DEPS ui_sipui)
target_include_directories(ui_input_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ui_input_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")

# The program's window driven by the X tools against sipp, with tshark on loopback.
fenwa_test(ui_input_xvfb_test LABEL ui TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/input_xvfb_test.cpp
  DEPS ui_skin)
add_dependencies(ui_input_xvfb_test fenwa)
target_compile_definitions(ui_input_xvfb_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(ui_input_xvfb_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# What the program's window starts in calls with baresip: digits, volume above 100 %.
fenwa_test(ui_baresip_window_test LABEL ui TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/baresip_window_test.cpp
  DEPS ui_skin)
add_dependencies(ui_baresip_window_test fenwa)
target_compile_definitions(ui_baresip_window_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(ui_baresip_window_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
