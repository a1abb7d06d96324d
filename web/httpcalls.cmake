# The web services component.
fenwa_library(web_httpcalls SOURCES qorhttpcalls.cpp
  DEPS app_interfaces app_settings app_ini web_httpfetch web_jpeg foundation_threads portability_shell portability_weburl)
fenwa_test(web_httpcalls_test LABEL web TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/web/httpcalls_test.cpp
  DEPS web_httpcalls)
target_include_directories(web_httpcalls_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
