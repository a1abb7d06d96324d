# The playlist client component.
fenwa_library(playlist_pellam SOURCES qorpellam.cpp DEPS app_interfaces app_services foundation_threads net_sockets)
