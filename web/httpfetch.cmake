# One blocking HTTP(S) request with the whole reply in memory. libcurl's header
# gives the types; the library itself is loaded on the first request.
if(NOT CURL_FOUND)
  pkg_check_modules(CURL REQUIRED libcurl)
endif()
fenwa_library(web_httpfetch SOURCES httpfetch.cpp DEPS foundation_streams foundation_strings portability_sys)
target_include_directories(web_httpfetch PRIVATE ${CURL_INCLUDE_DIRS})
target_compile_options(web_httpfetch PRIVATE ${CURL_CFLAGS_OTHER})
fenwa_test(web_httpfetch_test LABEL web
  SOURCES ${CMAKE_SOURCE_DIR}/tests/web/httpfetch_test.cpp
  DEPS web_httpfetch)
# A library under libcurl's name that lacks its functions, for the load-failure test.
add_library(web_curl_stub SHARED ${CMAKE_SOURCE_DIR}/tests/web/curl_stub.c)
set_target_properties(web_curl_stub PROPERTIES OUTPUT_NAME curl SUFFIX .so.4
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/curl_stub)
add_dependencies(web_httpfetch_test web_curl_stub)
target_compile_definitions(web_httpfetch_test PRIVATE CURL_STUB_DIR="${CMAKE_CURRENT_BINARY_DIR}/curl_stub")
