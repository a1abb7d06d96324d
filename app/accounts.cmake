# Codec table, SIP account records, network settings and local address discovery.
fenwa_library(app_codectable SOURCES qorcodectable.cpp DEPS app_settings)

fenwa_test(app_codectable_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorcodectable_test.cpp
  DEPS app_codectable)
