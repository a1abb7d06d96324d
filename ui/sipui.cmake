# The user-interface component.
fenwa_library(ui_sipui SOURCES qorsipui.cpp DEPS app_interfaces app_services app_commandline app_module portability_gui)
