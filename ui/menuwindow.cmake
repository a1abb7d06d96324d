# The menu window: the skinned, resizable window the text menus run in.
fenwa_library(ui_menuwindow SOURCES menuwindow/qormenuwindow.cpp
  DEPS ui_menus ui_skin settings_store portability_gui)
fenwa_test(ui_menuwindow_test LABEL ui TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/menuwindow_test.cpp
  DEPS ui_menuwindow)
target_include_directories(ui_menuwindow_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ui_menuwindow_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_lsan.supp:print_suppressions=0;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_tsan.supp")

# The running phone's menu window under a private X server.
fenwa_test(ui_menuphone_test LABEL ui TIMEOUT 180
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/menuphone_test.cpp
  DEPS ui_skin)
add_dependencies(ui_menuphone_test fenwa)
target_compile_definitions(ui_menuphone_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(ui_menuphone_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ui_menuphone_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc;FENWA_TRACE_DISPLAY=1")
