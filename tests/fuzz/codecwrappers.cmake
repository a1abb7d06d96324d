# Each codec wrapper's decoder over sequences of (timestamp, payload) records.
if(TARGET media_codecwrappers)
  foreach(_codec g711u:0 g711a:8 gsm:3 speex:97 ilbc:98)
    string(REPLACE ":" ";" _pair ${_codec})
    list(GET _pair 0 _name)
    list(GET _pair 1 _number)
    fenwa_fuzzer(codec_${_name}_decode_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/codecwrappers_fuzz.cpp
      DEPS media_codecwrappers)
    target_compile_definitions(codec_${_name}_decode_fuzz PRIVATE FUZZ_CODEC=${_number})
  endforeach()
endif()
