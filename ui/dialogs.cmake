# The secondary dialogs: run-minimized question and tips, custom login,
# account provisioning and the audio tuning wizard, each a controller the
# user-interface component owns through a small host interface.
fenwa_library(ui_dialogs SOURCES dialogs/qordialogcommon.cpp dialogs/qorrunminimized.cpp
  dialogs/qorcustomlogin.cpp dialogs/qorprovisioning.cpp dialogs/qortuningwizard.cpp
  DEPS app_settings app_ini app_accounts app_interfaces portability_gui portability_wave)
