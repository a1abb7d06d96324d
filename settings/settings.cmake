# Layered settings store, INI parser and setting instructions, built-in default
# settings (portability/resources/settings.ini) and the settings helpers.
set(_fenwa_ini ${CMAKE_SOURCE_DIR}/portability/resources/settings.ini)
set(_fenwa_ini_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_settings_ini.cpp)
add_custom_command(OUTPUT ${_fenwa_ini_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${_fenwa_ini} -DOUT=${_fenwa_ini_cpp} -DNAME=g_qorBuiltInIni
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  DEPENDS ${_fenwa_ini} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  COMMENT "Embedding the built-in settings")

fenwa_library(settings_ini SOURCES qorini.cpp DEPS foundation_strings portability_weburl)
fenwa_library(settings_store SOURCES qorsettings.cpp qorsettingshelpers.cpp ${_fenwa_ini_cpp}
  DEPS settings_ini foundation_files foundation_crypto portability_gui portability_weburl web_httpfetch)

fenwa_test(settings_ini_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/qorini_test.cpp
  DEPS settings_ini)
fenwa_test(settings_store_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/qorsettings_test.cpp
  DEPS settings_store)
fenwa_test(settings_helpers_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/qorsettingshelpers_test.cpp
  DEPS settings_store)
fenwa_test(settings_builtin_ini_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/builtin_ini_test.cpp
  DEPS settings_store)
if(NOT TARGET PkgConfig::GLIB2)
  pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
endif()
fenwa_test(settings_ini_keyfile_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/ini_keyfile_test.cpp
  DEPS settings_ini PkgConfig::GLIB2)

# Codec table, SIP account records, network settings and local address discovery.
fenwa_library(settings_codectable SOURCES qorcodectable.cpp DEPS settings_store)

fenwa_test(settings_codectable_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/qorcodectable_test.cpp
  DEPS settings_codectable)
fenwa_library(settings_accounts SOURCES qorproxyinfo.cpp qornetworksettings.cpp
  DEPS settings_store sip_text net_ip)

fenwa_test(settings_proxyinfo_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/qorproxyinfo_test.cpp
  DEPS settings_accounts)
fenwa_test(settings_networksettings_test LABEL app TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings/qornetworksettings_test.cpp
  DEPS settings_accounts)
