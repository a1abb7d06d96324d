# The skin's elements (buttons, meters, sliders, hot-spot masks) and the
# generated pictures and skin sections they are drawn from.
fenwa_library(ui_skin SOURCES skin/qorskinelements.cpp
  DEPS portability_gui foundation_system foundation_strings)

fenwa_test(ui_skin_elements_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/skin_elements_test.cpp
  DEPS ui_skin)
fenwa_test(ui_skin_resources_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/skin_resources_test.cpp
  DEPS ui_skin)
set_tests_properties(ui_skin_elements_test ui_skin_resources_test PROPERTIES ENVIRONMENT
  "G_SLICE=always-malloc;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/portability/gtk_tsan.supp")

# The checked-in pictures and skin sections are what the generator writes.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME ui_skin_generated_files
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make_skin.py --check)
  set_tests_properties(ui_skin_generated_files PROPERTIES LABELS ui TIMEOUT 120)
endif()

# The window's own readers of the skin (hot-spot masks against ImageMagick,
# the overlay switched while running), without a display.
fenwa_test(ui_skinreader_test LABEL ui
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/skinreader_test.cpp
  DEPS ui_sipui)
set_tests_properties(ui_skinreader_test PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")

# The running phone under a private X server: its skin, and calls to sipp.
fenwa_test(ui_skinwindow_test LABEL ui TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/skinwindow_test.cpp
  DEPS ui_skin)
target_link_libraries(ui_skinwindow_test PRIVATE Xext X11)
fenwa_test(ui_callwindow_test LABEL ui TIMEOUT 120
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/callwindow_test.cpp
  DEPS ui_skin)
# The phone's screens against reviewed pictures of them.
fenwa_test(ui_screens_test LABEL ui TIMEOUT 300
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ui/screens_test.cpp
  DEPS ui_skin)
foreach(_t ui_skinwindow_test ui_callwindow_test ui_screens_test)
  add_dependencies(${_t} fenwa)
  target_compile_definitions(${_t} PRIVATE FENWA_BINARY="$<TARGET_FILE:fenwa>")
  set_tests_properties(${_t} PROPERTIES ENVIRONMENT "G_SLICE=always-malloc")
endforeach()
