# The program on top: the command line with the hand-over text, the
# single-instance lock and hand-over socket, its module object and the
# executable build/app/fenwa. The eight components come from their own
# subsystems' libraries.
fenwa_library(app_commandline SOURCES qorcommandline.cpp DEPS portability_sync)
fenwa_library(app_singleinstance SOURCES qorsingleinstance.cpp DEPS portability_registry)

fenwa_test(app_commandline_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/commandline_test.cpp
  DEPS app_commandline)
fenwa_test(app_singleinstance_test LABEL app TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/singleinstance_test.cpp
  DEPS app_singleinstance)

fenwa_library(app_module SOURCES qorsipclientmodule.cpp
  DEPS interfaces_services app_commandline app_singleinstance settings_store settings_accounts interfaces_proxies
       foundation_module foundation_proxy foundation_threads net_sockets media_codec_module portability_gui
       sip_engine media_codecmanager media_audiomanager media_rtpmanager ui_sipui web_httpcalls nat_corvix
       playlist_pellam)

add_executable(fenwa main.cpp)
target_include_directories(fenwa PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(fenwa PRIVATE app_module)
# Nearly all of the program's twenty thousand relocations are relative ones;
# packed, their table shrinks from about 480 KB to 3 KB, which every running
# phone would otherwise keep mapped. Only GNU ld of this toolchain packs them
# in the form the C library accepts.
set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=bfd)
check_linker_flag(CXX -Wl,-z,pack-relative-relocs FENWA_HAVE_PACKED_RELOCS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(FENWA_HAVE_PACKED_RELOCS)
  target_link_options(fenwa PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
endif()

if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()
# The program as a child process on a private Xvfb: some twenty starts, each
# several seconds in a loaded sanitizer build.
fenwa_test(app_program_test LABEL app TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/program_test.cpp
  DEPS PkgConfig::X11)
add_dependencies(app_program_test fenwa tray_host)
target_compile_definitions(app_program_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>"
  TRAY_HOST="$<TARGET_FILE:tray_host>")
set_tests_properties(app_program_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")
fenwa_test(app_module_test LABEL app TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/module_test.cpp
  DEPS app_module)

# The first real call: the program against kamailio and baresip in a private namespace.
fenwa_test(app_firstcall_test LABEL app TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/firstcall_test.cpp)
add_dependencies(app_firstcall_test fenwa)
target_compile_definitions(app_firstcall_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(app_firstcall_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# A new user's account of four keys, from a machine of its own behind a router.
fenwa_test(app_newuser_test LABEL app TIMEOUT 150
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/newuser_test.cpp)
add_dependencies(app_newuser_test fenwa)
target_compile_definitions(app_newuser_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(app_newuser_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# The account download at start: once per address, whichever settings layer
# holds it, and the account it sets up registers.
fenwa_test(app_accountdownload_test LABEL app TIMEOUT 180
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/accountdownload_test.cpp)
add_dependencies(app_accountdownload_test fenwa)
target_compile_definitions(app_accountdownload_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(app_accountdownload_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# Nothing below the program includes its headers, and each folder includes only
# the layers below it.
add_test(NAME app_layers_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/check_layers.py ${CMAKE_SOURCE_DIR})
set_tests_properties(app_layers_test PROPERTIES LABELS app TIMEOUT 60)
add_test(NAME app_layer_table_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/app/check_layers_test.py)
set_tests_properties(app_layer_table_test PROPERTIES LABELS app TIMEOUT 60)

# The registered program with no call sleeps: at most five thread wake-ups a
# second, headless and windowed.
fenwa_test(app_idle_test LABEL app TIMEOUT 240
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/idle_test.cpp)
add_dependencies(app_idle_test fenwa)
target_compile_definitions(app_idle_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(app_idle_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# The global outbound proxy's challenge, answered by an account whose own
# outbound proxy does not serve: four headless phones side by side.
fenwa_test(app_outboundproxy_test LABEL app TIMEOUT 180
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/outboundproxy_test.cpp)
add_dependencies(app_outboundproxy_test fenwa)
target_compile_definitions(app_outboundproxy_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(app_outboundproxy_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
