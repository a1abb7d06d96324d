# The user-interface component, split by area under sipui/.
fenwa_library(ui_sipui_text SOURCES sipui/safetext.cpp DEPS settings_store settings_ini foundation_strings portability_weburl)
fenwa_library(ui_sipui
  SOURCES qorsipui.cpp sipui/skinloading.cpp sipui/painting.cpp sipui/procedures.cpp sipui/notifications.cpp
          sipui/lines.cpp sipui/dialing.cpp sipui/buttons.cpp sipui/callfeatures.cpp sipui/input.cpp
          sipui/hooks_menus.cpp sipui/hooks_windows.cpp sipui/hooks_dialogs.cpp
  DEPS ui_sipui_text ui_skin settings_accounts settings_codectable settings_store interfaces_proxies interfaces_services portability_gui portability_shell)

fenwa_test(ui_sipui_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/sipui_test.cpp
  DEPS ui_sipui)
target_include_directories(ui_sipui_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ui_sipui_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")

# The program's window under a private X server.
fenwa_test(ui_phonewindow_test LABEL ui TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/phonewindow_test.cpp
  DEPS ui_skin)
add_dependencies(ui_phonewindow_test fenwa)
target_compile_definitions(ui_phonewindow_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(ui_phonewindow_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(ui_sipui PUBLIC ui_menuhandler)
target_link_libraries(ui_sipui PUBLIC ui_dialogs)
target_link_libraries(ui_sipui PUBLIC ui_windows)
target_sources(ui_sipui PRIVATE sipui/hooks_menuwindow.cpp)
target_link_libraries(ui_sipui PUBLIC ui_menuwindow)

# Every built-in display text drawn into its area, on a private Xvfb.
fenwa_test(ui_display_text_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/display_text_test.cpp
  DEPS ui_sipui)
target_include_directories(ui_display_text_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ui_display_text_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_lsan.supp:print_suppressions=0")
