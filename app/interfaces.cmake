# Component interfaces, their generated proxies and stubs, and the helpers with
# which a class declares its interfaces and binds them to its thread.
fenwa_library(app_interfaces
  SOURCES interfaces/vsinterfaces.cpp interfaces/vsproxies.cpp interfaces/vsdeclare.cpp
  DEPS foundation_proxy foundation_threads foundation_system net_ip net_sockets)

fenwa_test(app_interfaces_test LABEL app TIMEOUT 240
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/interfaces_test.cpp
  DEPS app_interfaces)
target_include_directories(app_interfaces_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/portability)
fenwa_test(app_declare_test LABEL app TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/app/declare_test.cpp
  DEPS app_interfaces)
