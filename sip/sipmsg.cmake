fenwa_library(sip_text
  SOURCES message/sipurl.cpp message/sipcontact.cpp message/sipmessage.cpp message/sipparser.cpp message/sipwriter.cpp
  DEPS foundation_strings)
fenwa_test(sip_text_test LABEL sip
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sip_torture_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sip/sipurl_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sip/sipcontact_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sip/sipmessage_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sip/siplinestate_test.cpp
  DEPS sip_text sip_linestate)
fenwa_test(sip_tshark_test LABEL sip
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sip_tshark_test.cpp
  DEPS sip_text)
if(NOT TARGET PkgConfig::OSIP2)
  pkg_check_modules(OSIP2 IMPORTED_TARGET libosip2)
endif()
if(TARGET PkgConfig::OSIP2)
  fenwa_test(sip_osip_test LABEL sip
    SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sip_osip_test.cpp
    DEPS sip_text PkgConfig::OSIP2)
endif()
fenwa_test(sip_sipp_test LABEL sip
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sip_sipp_test.cpp
  DEPS sip_text TIMEOUT 60)
