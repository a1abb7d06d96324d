# The panic exit shared by start-up, the registry and the sound devices.
fenwa_library(portability_panic SOURCES panic.cpp)
