# SIP parse + write against libosip2 in the same program.
if(NOT TARGET PkgConfig::OSIP2)
  pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
endif()
add_executable(bench_sip ${CMAKE_SOURCE_DIR}/bench/sip_bench.cpp)
target_include_directories(bench_sip PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(bench_sip PRIVATE FENWA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(bench_sip PRIVATE sip_text PkgConfig::OSIP2)
# The SIP engine (in the test driver program) under sipp load beside kamailio.
add_executable(bench_sipengine ${CMAKE_SOURCE_DIR}/bench/sipengine_bench.cpp)
target_include_directories(bench_sipengine PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(bench_sipengine PRIVATE SIPENGINE_DRIVER="$<TARGET_FILE:sipengine_driver>")
add_dependencies(bench_sipengine sipengine_driver)
