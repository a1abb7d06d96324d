# The audio manager: sound devices, capture and playback paths, tones,
# announcement clips and audio tests.
set(_fenwa_sounds)
foreach(_pair "volume_sample;g_qorSoundVolumeSample" "engaged;g_qorSoundEngaged" "disengaged;g_qorSoundDisengaged")
  list(GET _pair 0 _file)
  list(GET _pair 1 _symbol)
  set(_in ${CMAKE_CURRENT_SOURCE_DIR}/audio/resources/${_file}.wav)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/sound_${_file}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${_in} -DOUT=${_out} -DNAME=${_symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${_in} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding sound ${_file}")
  list(APPEND _fenwa_sounds ${_out})
endforeach()

fenwa_library(media_audiomanager
  SOURCES audio/qoraudiomanager.cpp audio/audiodevice.cpp audio/capture.cpp audio/playback.cpp audio/shorten.cpp
          audio/tones.cpp audio/clips.cpp audio/resources.cpp ${_fenwa_sounds}
  DEPS interfaces_proxies settings_store interfaces_services media_codec_objects portability_wave foundation_threads
       foundation_files)

if(NOT TARGET PkgConfig::SPANDSP)
  pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
endif()
fenwa_test(media_audiomanager_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/audiomanager_test.cpp
  DEPS media_audiomanager PkgConfig::SPANDSP)
fenwa_test(media_audiodevice_test LABEL media TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/audiodevice_test.cpp
  DEPS media_audiomanager fakeoss)

# The speech measure the whole-call tests judge by.
fenwa_test(media_speechmeasure_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/speechmeasure_test.cpp)
# What tells those tests that the machine made them late.
fenwa_test(media_starvationwatch_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/starvationwatch_test.cpp)

# Whole calls of the program against baresip, per codec, beside baresip-to-baresip.
fenwa_test(media_audiocall_test LABEL media TIMEOUT 240
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/audiocall_test.cpp)
add_dependencies(media_audiocall_test fenwa)
target_compile_definitions(media_audiocall_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(media_audiocall_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# The audio manager through whole calls of the program: steady received tones,
# a refused playback write, devices that refuse 8000 Hz, tone cadences and
# devices that cannot be opened.
fenwa_test(media_audio_e2e_test LABEL media TIMEOUT 200
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/audio_e2e_test.cpp)
add_dependencies(media_audio_e2e_test fenwa)
target_compile_definitions(media_audio_e2e_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
target_include_directories(media_audio_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
