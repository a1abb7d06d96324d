# The menu handler (menus, call lists, phone book) and the phone-book CSV text.
fenwa_library(ui_phonebookcsv SOURCES menuhandler/qorphonebookcsv.cpp DEPS foundation_strings)
fenwa_library(ui_menuhandler SOURCES menuhandler/qormenuhandler.cpp
  DEPS ui_phonebookcsv ui_menus app_accounts sip_text foundation_files foundation_system portability_wave)
fenwa_test(ui_menuhandler_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/menuhandler_test.cpp
  DEPS ui_menuhandler)
