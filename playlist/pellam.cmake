# The playlist client component: session, play list and cache, reports.
fenwa_library(playlist_pellam SOURCES qorpellam.cpp pellamcache.cpp pellamreports.cpp
  DEPS app_interfaces app_services app_settings app_accounts foundation_threads foundation_files
       net_sockets media_codec_objects playlist_marshal)
