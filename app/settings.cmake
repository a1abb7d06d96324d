# Layered settings store, INI parser and setting instructions, built-in default
# settings (portability/resources/settings.ini) and the settings helpers.
set(_fenwa_ini ${CMAKE_SOURCE_DIR}/portability/resources/settings.ini)
set(_fenwa_ini_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_settings_ini.cpp)
add_custom_command(OUTPUT ${_fenwa_ini_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${_fenwa_ini} -DOUT=${_fenwa_ini_cpp} -DNAME=g_qorBuiltInIni
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  DEPENDS ${_fenwa_ini} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  COMMENT "Embedding the built-in settings")

fenwa_library(app_ini SOURCES settings/qorini.cpp DEPS foundation_strings portability_weburl)
fenwa_library(app_settings SOURCES settings/qorsettings.cpp settings/qorsettingshelpers.cpp ${_fenwa_ini_cpp}
  DEPS app_ini foundation_files foundation_crypto portability_gui portability_weburl web_httpfetch)

fenwa_test(app_ini_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorini_test.cpp
  DEPS app_ini)
fenwa_test(app_settings_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorsettings_test.cpp
  DEPS app_settings)
fenwa_test(app_settingshelpers_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorsettingshelpers_test.cpp
  DEPS app_settings)
fenwa_test(app_builtin_ini_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/builtin_ini_test.cpp
  DEPS app_settings)
if(NOT TARGET PkgConfig::GLIB2)
  pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
endif()
fenwa_test(app_ini_keyfile_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/ini_keyfile_test.cpp
  DEPS app_ini PkgConfig::GLIB2)

# Codec table, SIP account records, network settings and local address discovery.
fenwa_library(app_codectable SOURCES settings/qorcodectable.cpp DEPS app_settings)

fenwa_test(app_codectable_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorcodectable_test.cpp
  DEPS app_codectable)
fenwa_library(app_accounts SOURCES settings/qorproxyinfo.cpp settings/qornetworksettings.cpp
  DEPS app_settings sip_text net_ip)

fenwa_test(app_proxyinfo_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qorproxyinfo_test.cpp
  DEPS app_accounts)
fenwa_test(app_networksettings_test LABEL app TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/qornetworksettings_test.cpp
  DEPS app_accounts)
