# The /dev/sndstat parser of sound device discovery, fed through the emulated device's seam.
fenwa_fuzzer(sndstat_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sndstat_fuzz.cpp DEPS portability_wave fakeoss)
