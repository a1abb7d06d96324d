# GTK start-up, windows, device contexts and blits, resources, text, regions
# and device-independent bits.
if(NOT TARGET PkgConfig::GTK2)
  pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET gtk+-2.0)
endif()
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()

fenwa_library(portability_gui
  SOURCES startup.cpp window.cpp gdi.cpp resource.cpp text.cpp clipboard.cpp
  DEPS portability_sync portability_registry portability_wave portability_sys
       PkgConfig::GTK2 PkgConfig::X11)

fenwa_test(portability_gdi_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/gdi_test.cpp
  DEPS portability_gui)

# Windows, input, blits, shapes, text and splash on a private Xvfb the test starts.
add_executable(gui_probe ${CMAKE_SOURCE_DIR}/tests/portability/gui_probe.cpp)
target_link_libraries(gui_probe PRIVATE portability_gui foundation_strings sip_text)
fenwa_test(portability_gui_test LABEL portability TIMEOUT 600
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/gui_test.cpp
  DEPS portability_gui)
# A minimal notification area for the tray icon tests.
add_executable(tray_host ${CMAKE_SOURCE_DIR}/tests/portability/tray_host.cpp)
target_link_libraries(tray_host PRIVATE PkgConfig::GTK2 PkgConfig::X11)
add_dependencies(portability_gui_test gui_probe tray_host)
target_compile_definitions(portability_gui_test PRIVATE GUI_PROBE="$<TARGET_FILE:gui_probe>"
  TRAY_HOST="$<TARGET_FILE:tray_host>")
# GLib's slice allocator hands blocks between threads in ways checkers misread.
set(_gtk_tsan "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_tsan.supp")
set_tests_properties(portability_gdi_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc;${_gtk_tsan}")
# GTK keeps caches for the life of the process; the pixel tests above run without this.
set_tests_properties(portability_gui_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;${_gtk_tsan};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_lsan.supp:print_suppressions=0")

# Device-independent bits and transparent drawing against ImageMagick's
# reading of the same pictures.
fenwa_test(portability_picture_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/picture_test.cpp
  DEPS portability_gui interfaces_services)
set_tests_properties(portability_picture_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc;${_gtk_tsan}")
