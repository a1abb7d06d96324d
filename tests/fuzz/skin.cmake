# Hot-spot masks against a plain model; meter and slider arithmetic over random
# ranges, rectangles and values.
fenwa_fuzzer(skin_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/skin_fuzz.cpp DEPS ui_skin)
