# Lines on the display and dialing: the component without a display against
# recording peers.
fenwa_test(ui_lines_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/lines_test.cpp
  DEPS ui_sipui)
set_tests_properties(ui_lines_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")

# The program against sipp under a private X server.
fenwa_test(ui_lines_call_test LABEL ui TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/lines_call_test.cpp
  DEPS ui_skin)
add_dependencies(ui_lines_call_test fenwa)
target_compile_definitions(ui_lines_call_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")

# Forty real calls in one run of the program: what a call leaves behind.
fenwa_test(ui_many_calls_test LABEL ui TIMEOUT 600
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/many_calls_test.cpp
  DEPS ui_skin)
add_dependencies(ui_many_calls_test fenwa)
target_compile_definitions(ui_many_calls_test PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
