# Codec module and DSP blocks: G.711, the codec layer, voice activity, gain
# control, loss concealment, mixing and rate conversion.
# libcrypto's header gives the Blowfish types; the library is loaded with the first key.
if(NOT CRYPTO_FOUND)
  pkg_check_modules(CRYPTO REQUIRED libcrypto)
endif()
find_library(FENWA_GSM_LIBRARY gsm REQUIRED)

fenwa_library(media_codecs
  SOURCES codecmodule/g711.cpp codecmodule/codectable.cpp codecmodule/hvdi.cpp codecmodule/dsp.cpp
          codecmodule/vox.cpp codecmodule/concealment.cpp
  DEPS ${FENWA_GSM_LIBRARY} codecs_cores foundation_crypto_core portability_sys)
target_include_directories(media_codecs PRIVATE ${CRYPTO_INCLUDE_DIRS})

# Reference libraries for the tests.
if(NOT TARGET PkgConfig::SPANDSP)
  pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
endif()
if(NOT TARGET PkgConfig::SPEEXDSP)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
endif()
add_library(media_testutil STATIC ${CMAKE_SOURCE_DIR}/tests/media/mediatest.cpp)
target_include_directories(media_testutil PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(media_testutil PUBLIC FENWA_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")

fenwa_test(media_g711_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/g711_test.cpp
  DEPS media_codecs PkgConfig::SPANDSP)
fenwa_test(media_codec_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/codec_test.cpp
  DEPS media_codecs media_testutil PkgConfig::SPANDSP)
fenwa_test(media_dsp_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/dsp_test.cpp
  DEPS media_codecs media_testutil PkgConfig::SPANDSP PkgConfig::SPEEXDSP)
fenwa_test(media_plcref_test LABEL media
  SOURCES ${CMAKE_SOURCE_DIR}/tests/media/plcref_test.cpp
  DEPS media_codecs media_testutil PkgConfig::SPANDSP)

# The reference-counted objects and factories, on the foundation's counting,
# streams and heap (built once those libraries are in the tree).
if(TARGET foundation_threads AND TARGET foundation_streams AND TARGET foundation_system)
  fenwa_library(media_codec_objects
    SOURCES codecmodule/vscodec.cpp
    DEPS media_codecs foundation_threads foundation_streams foundation_system)
  fenwa_test(media_objects_test LABEL media
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/objects_test.cpp
    DEPS media_codec_objects media_testutil)
endif()

# The library's module object, on the foundation's module base.
if(TARGET foundation_module AND TARGET media_codec_objects)
  fenwa_library(media_codec_module SOURCES codecmodule/vscodecmodule.cpp DEPS media_codec_objects foundation_module)
  fenwa_test(media_codec_module_test LABEL media
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/codecmodule_test.cpp
    DEPS media_codec_module)
endif()
