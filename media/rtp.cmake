# The per-line RTP engine: packet building, parsing and the jitter buffer.
if(TARGET settings_codectable AND TARGET foundation_system)
  fenwa_library(media_rtp SOURCES rtp/qorjitterbuffer.cpp
    DEPS settings_codectable foundation_system foundation_strings portability_sync)
  fenwa_test(media_jitterbuffer_test LABEL media
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/jitterbuffer_test.cpp
    DEPS media_rtp)
endif()
# The phone program in a call with a hostile peer.
fenwa_test(media_hostile_peer_test LABEL media TIMEOUT 900
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/hostile_peer_test.cpp)
add_dependencies(media_hostile_peer_test fenwa)
target_compile_definitions(media_hostile_peer_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
