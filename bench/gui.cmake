# Window blits: BitBlt of the skin to a window against a plain gdk_draw_pixbuf (on an Xvfb of its own).
add_executable(bench_gui ${CMAKE_CURRENT_SOURCE_DIR}/gui_bench.cpp)
target_include_directories(bench_gui PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_gui PRIVATE portability_gui)
