# Tests of web addresses shared by the shell layer, the web calls, the user
# interface and the settings (no GLib, no GTK).
fenwa_library(portability_weburl SOURCES weburl.cpp)

fenwa_test(portability_weburl_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/weburl_test.cpp
  DEPS portability_weburl)
