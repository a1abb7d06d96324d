# Appending diagnostic lines to the shown diagnostics window against a plain
# GtkTextBuffer append in the same program (on an Xvfb of its own).
add_executable(bench_diagnostics ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics_bench.cpp)
target_include_directories(bench_diagnostics PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_diagnostics PRIVATE ui_windows)
