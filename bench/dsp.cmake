# ns per 160-sample block of the DSP blocks beside their Debian references.
if(NOT TARGET PkgConfig::SPANDSP)
  pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
endif()
if(NOT TARGET PkgConfig::SPEEXDSP)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
endif()
add_executable(bench_dsp ${CMAKE_SOURCE_DIR}/bench/dsp_bench.cpp)
target_link_libraries(bench_dsp PRIVATE media_codecs PkgConfig::SPANDSP PkgConfig::SPEEXDSP)
