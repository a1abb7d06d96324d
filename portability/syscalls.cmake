fenwa_library(portability_sys SOURCES syscalls.cpp loadedlibrary.cpp DEPS ${CMAKE_DL_LIBS})

add_executable(syscalls_probe ${CMAKE_SOURCE_DIR}/tests/portability/syscalls_probe.cpp)
target_include_directories(syscalls_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(syscalls_probe PRIVATE foundation_system portability_sys)

fenwa_test(portability_sys_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/syscalls_test.cpp
  DEPS portability_sys foundation_system)
target_compile_definitions(portability_sys_test PRIVATE
  SYSCALLS_PROBE="$<TARGET_FILE:syscalls_probe>")
add_dependencies(portability_sys_test syscalls_probe)
