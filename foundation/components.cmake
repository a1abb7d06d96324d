# Proxy registrar, proxies and work dispatch, component threads and phases; module objects.
# The registrar's hidden windows are windows of the GTK window layer (bare
# ones while GTK is not running).
fenwa_library(foundation_proxy SOURCES vsproxy.cpp vscomponent.cpp vslifetime.cpp
  DEPS foundation_threads foundation_system portability_gui)
# Environment expansion of strings reports through the utility module's
# message table and the error stack, so it sits here, above both.
fenwa_library(foundation_module SOURCES vsmodule.cpp vsstringenv.cpp
  DEPS foundation_strings foundation_errors foundation_system foundation_threads portability_files)
fenwa_test(foundation_proxy_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsproxy_test.cpp
  DEPS foundation_proxy TIMEOUT 120)
fenwa_test(foundation_module_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsmodule_test.cpp
  DEPS foundation_module)
