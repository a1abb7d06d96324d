# The web services component.
fenwa_library(web_httpcalls SOURCES qorhttpcalls.cpp DEPS app_interfaces foundation_threads)
