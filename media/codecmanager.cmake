# The codec manager component.
fenwa_library(media_codecmanager SOURCES qorcodecmanager.cpp DEPS app_interfaces foundation_threads)
