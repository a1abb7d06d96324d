# The diagnostics and message windows: their text models (the log, the server
# message queue) and the windows over the window layer, owned by the phone
# window through a small host interface.
fenwa_library(ui_windows_text SOURCES windows/qordiagnosticslog.cpp windows/qormessagequeue.cpp
  DEPS settings_store settings_ini foundation_strings foundation_files foundation_system portability_registry)
fenwa_library(ui_windows SOURCES windows/qordiagnosticswindow.cpp windows/qormessagewindow.cpp
  DEPS ui_windows_text ui_skin settings_store portability_gui)

# The log and the queue without a display.
fenwa_test(ui_windows_text_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/windows_text_test.cpp
  DEPS ui_windows_text)

# Both windows on a private Xvfb driven by xdotool.
fenwa_test(ui_windows_gui_test LABEL ui TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/windows_gui_test.cpp
  DEPS ui_windows ui_sipui)
set_tests_properties(ui_windows_gui_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_lsan.supp:print_suppressions=0")
