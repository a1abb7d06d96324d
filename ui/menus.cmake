# The text-menu engine and its built-in menu text (resource 100).
set(_fenwa_menus_ini ${CMAKE_SOURCE_DIR}/ui/menus/resources/menus.ini)
set(_fenwa_menus_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_menus_ini.cpp)
add_custom_command(OUTPUT ${_fenwa_menus_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${_fenwa_menus_ini} -DOUT=${_fenwa_menus_cpp} -DNAME=g_qorBuiltInMenuText
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  DEPENDS ${_fenwa_menus_ini} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  COMMENT "Embedding the built-in menu text")
fenwa_library(ui_menus SOURCES menus/qormenu2.cpp menus/qorrootmenu2.cpp menus/qormenutext.cpp menus/qormenuskin.cpp ${_fenwa_menus_cpp}
  DEPS settings_store settings_ini interfaces_proxies interfaces_services ui_skin portability_gui)
fenwa_test(ui_menus_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/menus_test.cpp
  DEPS ui_menus)
