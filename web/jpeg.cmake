# The security image decoder, over libjpeg-turbo.
if(NOT TARGET PkgConfig::JPEG)
  pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
endif()
fenwa_library(web_jpeg SOURCES jpgconvert.cpp DEPS portability_gui PkgConfig::JPEG)
fenwa_test(web_jpeg_test LABEL web TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/web/jpgconvert_test.cpp
  DEPS web_jpeg)
