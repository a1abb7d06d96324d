# The menu handler (menus, call lists, phone book) and the phone-book CSV text.
fenwa_library(ui_phonebookcsv SOURCES menuhandler/qorphonebookcsv.cpp DEPS foundation_strings foundation_system)
fenwa_library(ui_menuhandler SOURCES menuhandler/qormenuhandler.cpp
  DEPS ui_phonebookcsv ui_menus settings_accounts sip_text foundation_files foundation_system portability_wave
       portability_weburl)
fenwa_test(ui_menuhandler_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/menuhandler_test.cpp
  DEPS ui_menuhandler)

# The phone window with its menu handler; the import options dialog on a private Xvfb.
fenwa_test(ui_menuwiring_test LABEL ui TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/menuwiring_test.cpp
  DEPS ui_sipui fakeoss)
target_include_directories(ui_menuwiring_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ui_menuwiring_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_lsan.supp:print_suppressions=0")
add_dependencies(ui_menuwiring_test fenwa)
target_compile_definitions(ui_menuwiring_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
