# Wave audio over OSS, sound device discovery, and the emulated OSS device.
fenwa_library(fakeoss SOURCES fakeoss.cpp)
fenwa_library(portability_wave SOURCES wave.cpp sounddev.cpp DEPS fakeoss portability_panic)

# The emulated device for third-party OSS clients: LD_PRELOAD=libfakeoss_preload.so
# with QOR_FAKE_OSS naming its configuration file.
add_library(fakeoss_preload SHARED fakeoss.cpp fakeoss_preload.cpp)
target_include_directories(fakeoss_preload PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(fakeoss_preload PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
if(FENWA_SANITIZE)
  # A preloaded library cannot bring its own sanitizer runtime into a plain program.
  target_compile_options(fakeoss_preload PRIVATE -fno-sanitize=all)
  target_link_options(fakeoss_preload PRIVATE -fno-sanitize=all)
endif()

fenwa_test(portability_wave_test LABEL portability
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/wave_test.cpp
  DEPS portability_wave fakeoss)
# Measures real-time pace: run alone, so other tests' load does not skew its clock.
fenwa_test(portability_wave_realtime_test LABEL portability TIMEOUT 120 SERIAL
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/wave_realtime_test.cpp
  DEPS portability_wave fakeoss)
# Times sox playing 2 s through the preloaded device against the wall clock: alone too.
fenwa_test(portability_fakeoss_test LABEL portability TIMEOUT 120 SERIAL
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/fakeoss_test.cpp
  DEPS fakeoss)
add_dependencies(portability_fakeoss_test fakeoss_preload)
target_compile_definitions(portability_fakeoss_test PRIVATE
  FAKEOSS_PRELOAD_LIB="$<TARGET_FILE:fakeoss_preload>")
# Playback through a private pulseaudio's OSS layer, recorded from its null sink.
fenwa_test(portability_wave_soundserver_test LABEL portability TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/portability/wave_soundserver_test.cpp
  DEPS portability_wave)
