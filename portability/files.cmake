# Win32 files and directories, and the registry in the per-user XML file.
fenwa_library(portability_files SOURCES file.cpp DEPS portability_sync)

if(NOT TARGET PkgConfig::LIBXML2)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
endif()
fenwa_library(portability_registry SOURCES registry.cpp DEPS portability_files PkgConfig::LIBXML2)

fenwa_test(portability_files_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/file_test.cpp
  DEPS portability_files)
fenwa_test(portability_registry_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/registry_test.cpp
  DEPS portability_registry)
# Runs registry scenarios in a process of its own (signals, disk full, two writers).
add_executable(registry_child ${CMAKE_SOURCE_DIR}/tests/portability/registry_child.cpp)
target_link_libraries(registry_child PRIVATE portability_registry)
target_compile_definitions(portability_registry_test PRIVATE
  REGISTRY_CHILD="$<TARGET_FILE:registry_child>")
add_dependencies(portability_registry_test registry_child)
