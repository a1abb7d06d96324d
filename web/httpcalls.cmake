# The web services component.
fenwa_library(web_httpcalls SOURCES qorhttpcalls.cpp
  DEPS interfaces_proxies settings_store settings_ini web_httpfetch web_jpeg foundation_threads portability_shell portability_weburl)
fenwa_test(web_httpcalls_test LABEL web TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/web/httpcalls_test.cpp
  DEPS web_httpcalls)
