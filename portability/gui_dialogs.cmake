# Modal dialogs, message boxes, popup menus, the dialogs built from their Glade
# descriptions and the file dialogs: part of the window layer. Browser launch
# and the shell stubs stand apart (no GTK).
if(NOT TARGET PkgConfig::LIBGLADE)
  pkg_check_modules(LIBGLADE REQUIRED IMPORTED_TARGET libglade-2.0)
endif()
if(NOT TARGET PkgConfig::GLIB2)
  pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
endif()

set(_fenwa_glade_sources)
foreach(_pair "audiowizard;g_gladeAudioWizard" "provisioning;g_gladeProvisioning" "login;g_gladeLogin")
  list(GET _pair 0 _file)
  list(GET _pair 1 _symbol)
  set(_in ${CMAKE_SOURCE_DIR}/portability/resources/${_file}.glade)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/glade_${_file}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${_in} -DOUT=${_out} -DNAME=${_symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${_in} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding the ${_file} dialog description")
  list(APPEND _fenwa_glade_sources ${_out})
endforeach()

target_sources(portability_gui PRIVATE dialog.cpp gladedlg.cpp menu.cpp filedlg.cpp tray.cpp ${_fenwa_glade_sources})
target_link_libraries(portability_gui PUBLIC PkgConfig::LIBGLADE)

fenwa_library(portability_shell SOURCES shell.cpp DEPS portability_weburl PkgConfig::GLIB2)

fenwa_test(portability_shell_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/shell_test.cpp
  DEPS portability_shell)

# Dialogs, message boxes, menus and the level meter on a private Xvfb driven by xdotool.
fenwa_test(portability_dialog_test LABEL portability TIMEOUT 180
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/dialog_test.cpp
  DEPS portability_gui foundation_proxy)
target_compile_definitions(portability_dialog_test PRIVATE
  GLADE_DIR="${CMAKE_SOURCE_DIR}/portability/resources")
set_tests_properties(portability_dialog_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_tsan.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_lsan.supp:print_suppressions=0")

# The window layer with no display and no GTK: bare windows, and wrong handles acting as null.
fenwa_test(portability_window_headless_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/window_headless_test.cpp
  DEPS portability_gui)
set_tests_properties(portability_window_headless_test PROPERTIES ENVIRONMENT "DISPLAY=")

# The program's language chooser, run as a user meets it.
fenwa_test(portability_language_test LABEL portability TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/language_test.cpp)
add_dependencies(portability_language_test fenwa)
target_compile_definitions(portability_language_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
