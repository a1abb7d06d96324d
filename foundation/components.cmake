# Proxy registrar, proxies and work dispatch, component threads and phases; module objects.
fenwa_library(foundation_proxy SOURCES vsproxy.cpp vscomponent.cpp vslifetime.cpp
  DEPS foundation_threads foundation_system)
fenwa_library(foundation_module SOURCES vsmodule.cpp
  DEPS foundation_strings foundation_errors foundation_system foundation_threads)
fenwa_test(foundation_proxy_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsproxy_test.cpp
  DEPS foundation_proxy TIMEOUT 120)
fenwa_test(foundation_module_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsmodule_test.cpp
  DEPS foundation_module)
