# Component interfaces, their generated proxies and stubs, and the helpers with
# which a class declares its interfaces and binds them to its thread.
fenwa_library(interfaces_proxies
  SOURCES vsinterfaces.cpp vsproxies.cpp vsdeclare.cpp
  DEPS foundation_proxy foundation_threads foundation_system net_ip net_sockets)

fenwa_test(interfaces_test LABEL app TIMEOUT 240
  SOURCES ${CMAKE_SOURCE_DIR}/tests/interfaces/interfaces_test.cpp
  DEPS interfaces_proxies)
target_include_directories(interfaces_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/portability)
fenwa_test(interfaces_declare_test LABEL app TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/interfaces/declare_test.cpp
  DEPS interfaces_proxies)

# Identifiers against python's uuid reading of the table.
add_executable(interfaces_identifiers_print ${CMAKE_SOURCE_DIR}/tests/interfaces/identifiers_print.cpp)
target_link_libraries(interfaces_identifiers_print PRIVATE interfaces_proxies)
add_test(NAME interfaces_identifiers_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/interfaces/check_identifiers.py
          $<TARGET_FILE:interfaces_identifiers_print> ${CMAKE_SOURCE_DIR}/interfaces/interfaces.table)
set_tests_properties(interfaces_identifiers_test PROPERTIES LABELS app TIMEOUT 60)

# The checked-in generated sources are what the table gives.
add_test(NAME interfaces_generated_sources_test
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/geninterfaces.py --check)
set_tests_properties(interfaces_generated_sources_test PROPERTIES LABELS app TIMEOUT 60)

# What the program offers every component: the connection server, the headless
# flag, resource copies, transparent drawing and the program itself.
fenwa_library(interfaces_services SOURCES qorservices.cpp DEPS net_sockets portability_gui)
