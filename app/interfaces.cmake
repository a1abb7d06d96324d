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

# Identifiers against python's uuid reading of the table.
add_executable(app_identifiers_print ${CMAKE_SOURCE_DIR}/tests/app/identifiers_print.cpp)
target_link_libraries(app_identifiers_print PRIVATE app_interfaces)
add_test(NAME app_identifiers_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/app/check_identifiers.py
          $<TARGET_FILE:app_identifiers_print> ${CMAKE_SOURCE_DIR}/app/interfaces/interfaces.table)
set_tests_properties(app_identifiers_test PROPERTIES LABELS app TIMEOUT 60)

# The checked-in generated sources are what the table gives.
add_test(NAME app_generated_sources_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/geninterfaces.py --check)
set_tests_properties(app_generated_sources_test PROPERTIES LABELS app TIMEOUT 60)

# What the program offers every component: the connection server, the headless
# flag, resource copies, transparent drawing and the program itself.
fenwa_library(app_services SOURCES interfaces/qorservices.cpp DEPS net_sockets portability_gui)
