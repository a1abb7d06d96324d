# Module-wide helpers, the command line with the hand-over text, and the
# single-instance lock and hand-over socket.
fenwa_library(app_services SOURCES qorservices.cpp DEPS net_sockets portability_gui)
fenwa_library(app_commandline SOURCES qorcommandline.cpp DEPS portability_sync)
fenwa_library(app_singleinstance SOURCES qorsingleinstance.cpp DEPS portability_registry)

fenwa_test(app_commandline_test LABEL app
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/commandline_test.cpp
  DEPS app_commandline)
fenwa_test(app_singleinstance_test LABEL app TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/singleinstance_test.cpp
  DEPS app_singleinstance)
