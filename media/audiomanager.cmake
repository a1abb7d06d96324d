# The audio manager component.
fenwa_library(media_audiomanager SOURCES qoraudiomanager.cpp DEPS app_interfaces foundation_threads)
