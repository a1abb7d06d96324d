if(TARGET web_jpeg)
  fenwa_fuzzer(web_jpeg_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/web_jpeg_fuzz.cpp DEPS web_jpeg
    SEEDS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/jpeg)
endif()
