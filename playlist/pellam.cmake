# The playlist client component: session, play list and cache, reports.
fenwa_library(playlist_pellam SOURCES qorpellam.cpp pellamcache.cpp pellamreports.cpp
  DEPS interfaces_proxies interfaces_services settings_store settings_accounts foundation_threads foundation_files
       net_sockets media_codec_objects playlist_marshal nat_framedsession)
fenwa_test(playlist_pellam_test LABEL playlist TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/playlist/session_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/playlist/download_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/playlist/reports_test.cpp
  DEPS playlist_pellam interfaces_proxies ${FENWA_GSM_LIBRARY})
fenwa_test(playlist_service_test LABEL playlist TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/playlist/service_test.cpp
  DEPS playlist_pellam interfaces_proxies)
