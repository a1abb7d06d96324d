# Calls end to end: the engine, run by the test driver program, against
# baresip in a private network namespace.
fenwa_test(sip_calls_test LABEL sip TIMEOUT 240
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sip/sipcalls_test.cpp
  DEPS foundation_strings)
target_compile_definitions(sip_calls_test PRIVATE SIPENGINE_DRIVER="$<TARGET_FILE:sipengine_driver>")
add_dependencies(sip_calls_test sipengine_driver)
