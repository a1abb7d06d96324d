# The secondary dialogs: run-minimized question and tips, custom login,
# account provisioning and the audio tuning wizard, each a controller the
# user-interface component owns through a small host interface.
fenwa_library(ui_dialogs SOURCES dialogs/qordialogcommon.cpp dialogs/qorrunminimized.cpp
  dialogs/qorcustomlogin.cpp dialogs/qorprovisioning.cpp dialogs/qortuningwizard.cpp
  DEPS settings_store settings_ini settings_accounts interfaces_proxies portability_gui portability_wave portability_weburl)

# The controllers with a recording host; the dialogs themselves on a private
# Xvfb against the web services and a python3 HTTPS stand-in.
fenwa_test(ui_dialogs_test LABEL ui TIMEOUT 180
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/dialogs_test.cpp
  DEPS ui_dialogs web_httpcalls portability_shell fakeoss foundation_proxy)
target_include_directories(ui_dialogs_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/web)
set_tests_properties(ui_dialogs_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_lsan.supp:print_suppressions=0")

# The dialog descriptions against libglade's document type.
find_program(FENWA_XMLLINT xmllint)
if(FENWA_XMLLINT AND EXISTS /usr/share/xml/libglade/glade-2.0.dtd)
  add_test(NAME ui_dialogs_glade_valid
    COMMAND ${FENWA_XMLLINT} --noout --nonet --dtdvalid /usr/share/xml/libglade/glade-2.0.dtd
            ${CMAKE_SOURCE_DIR}/portability/resources/audiowizard.glade
            ${CMAKE_SOURCE_DIR}/portability/resources/provisioning.glade
            ${CMAKE_SOURCE_DIR}/portability/resources/login.glade)
  set_tests_properties(ui_dialogs_glade_valid PROPERTIES LABELS ui)
endif()

# The program's custom login on a private Xvfb against an HTTPS stand-in.
fenwa_test(ui_dialogs_window_test LABEL ui TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/dialogs_window_test.cpp
  DEPS ui_skin)
add_dependencies(ui_dialogs_window_test fenwa)
target_compile_definitions(ui_dialogs_window_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(ui_dialogs_window_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/web)
