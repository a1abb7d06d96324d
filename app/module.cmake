# The program: its module object and the executable build/app/fenwa. The eight
# components come from their own subsystems' libraries.
fenwa_library(app_module SOURCES qorsipclientmodule.cpp
  DEPS app_services app_commandline app_singleinstance app_settings app_accounts app_interfaces
       foundation_module foundation_proxy foundation_threads net_sockets media_codec_module portability_gui
       sip_engine media_codecmanager media_audiomanager media_rtpmanager ui_sipui web_httpcalls nat_corvix
       playlist_pellam)

add_executable(fenwa main.cpp)
target_include_directories(fenwa PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(fenwa PRIVATE app_module)
