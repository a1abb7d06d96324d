# The codec wrappers (G.711, GSM, Speex, iLBC behind one interface) and the
# codec manager component that runs them per call line.
option(FENWA_ILBC "Offer and run the iLBC codec (internal number 98)" ON)

if(TARGET foundation_threads AND TARGET foundation_streams AND TARGET foundation_system
   AND TARGET settings_store AND TARGET settings_codectable AND TARGET interfaces_proxies)
  if(NOT TARGET PkgConfig::SPEEX)
    pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
  endif()

  # media_codec_objects and media_ilbc come from the fragments after this one.
  fenwa_library(media_codecwrappers
    SOURCES codecwrappers/qorcodecwrapper.cpp codecwrappers/qorcodecg711.cpp codecwrappers/qorcodecgsm.cpp
            codecwrappers/qorcodecspeex.cpp codecwrappers/qorcodecilbc.cpp
    DEPS media_codec_objects media_ilbc settings_store PkgConfig::SPEEX)
  if(FENWA_ILBC)
    target_compile_definitions(media_codecwrappers PUBLIC FENWA_ILBC=1)
  else()
    target_compile_definitions(media_codecwrappers PUBLIC FENWA_ILBC=0)
  endif()

  fenwa_library(media_codecmanager SOURCES qorcodecmanager.cpp
    DEPS media_codecwrappers interfaces_proxies settings_codectable foundation_proxy foundation_errors)

  fenwa_test(media_codecwrappers_test LABEL media
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/codecwrappers_test.cpp
    DEPS media_codecwrappers media_testutil PkgConfig::SPANDSP PkgConfig::SPEEX)
  fenwa_test(media_codecmanager_test LABEL media TIMEOUT 120
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/codecmanager_test.cpp
    DEPS media_codecmanager media_testutil)
  fenwa_test(media_codecspeech_test LABEL media TIMEOUT 180
    SOURCES ${CMAKE_SOURCE_DIR}/tests/media/codecspeech_test.cpp
    DEPS media_codecwrappers media_testutil PkgConfig::SPANDSP PkgConfig::SPEEX)
endif()
