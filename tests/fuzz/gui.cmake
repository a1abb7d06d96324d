# Pixel operations against a per-pixel model; no display needed.
fenwa_fuzzer(gdi_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/gdi_fuzz.cpp DEPS portability_gui)
