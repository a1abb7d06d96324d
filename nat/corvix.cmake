# The relay client component.
fenwa_library(nat_corvix SOURCES qorcorvix.cpp DEPS app_interfaces app_services foundation_threads net_sockets)
