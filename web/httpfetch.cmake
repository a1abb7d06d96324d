# One blocking HTTP(S) request with the whole reply in memory.
if(NOT TARGET PkgConfig::CURL)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
endif()
fenwa_library(web_httpfetch SOURCES httpfetch.cpp DEPS foundation_streams foundation_strings PkgConfig::CURL)
fenwa_test(web_httpfetch_test LABEL web
  SOURCES ${CMAKE_SOURCE_DIR}/tests/web/httpfetch_test.cpp
  DEPS web_httpfetch)
