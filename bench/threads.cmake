# Message round trips against GLib's GAsyncQueue; the 20 ms timer against a timerfd loop.
if(NOT TARGET PkgConfig::GLIB2)
  pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
endif()
add_executable(bench_threads ${CMAKE_SOURCE_DIR}/bench/threads_bench.cpp)
target_include_directories(bench_threads PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_threads PRIVATE foundation_proxy foundation_threads PkgConfig::GLIB2)
