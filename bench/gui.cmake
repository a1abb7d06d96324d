# Window blits: BitBlt of the skin to a window against a plain gdk_draw_pixbuf (run under xvfb-run -a).
add_executable(bench_gui ${CMAKE_CURRENT_SOURCE_DIR}/gui_bench.cpp)
target_link_libraries(bench_gui PRIVATE portability_gui)
