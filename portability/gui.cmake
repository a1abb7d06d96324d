# GTK start-up, windows, device contexts and blits, resources, text, regions
# and device-independent bits.
if(NOT TARGET PkgConfig::GTK2)
  pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET gtk+-2.0)
endif()
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()
if(NOT TARGET PkgConfig::CURL)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
endif()

fenwa_library(portability_gui
  SOURCES startup.cpp window.cpp gdi.cpp resource.cpp text.cpp
  DEPS portability_sync portability_registry portability_wave
       PkgConfig::GTK2 PkgConfig::X11 PkgConfig::CURL)

fenwa_test(portability_gdi_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/gdi_test.cpp
  DEPS portability_gui)
