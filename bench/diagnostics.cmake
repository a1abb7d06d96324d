# Appending diagnostic lines to the shown diagnostics window against a plain
# GtkTextBuffer append in the same program (run under xvfb-run -a).
add_executable(bench_diagnostics ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics_bench.cpp)
target_link_libraries(bench_diagnostics PRIVATE ui_windows)
