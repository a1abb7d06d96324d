# Helpers shared by the subsystem fragments.
#
#   fenwa_library(NAME SOURCES a.cpp b.cpp DEPS other_lib PkgConfig::X)
#     A static library for one API area; the subsystem's umbrella library links it.
#   fenwa_test(NAME LABEL subsystem SOURCES t.cpp DEPS lib [TIMEOUT s] [SERIAL])
#     A GoogleTest executable registered with CTest under the subsystem's label.

# Rough run times (seconds, 2 cores) of the longest tests. A fresh clone has no timing
# history, so ctest would start them in declaration order and one of them could end up
# running alone at the end; with a cost they are started first.
foreach(_t
    sip_engine_registration_test=100 ui_input_xvfb_test=50 nat_firewall_test=40 sip_calls_test=40
    nat_corvix_test=30 ui_phonewindow_test=30 ui_lines_call_test=30 media_codecspeech_test=30
    ui_callwindow_test=25 portability_dialog_test=25 sip_engine_calls_test=25 sip_engine_hold_test=25
    ui_skinwindow_test=20
    portability_gui_test=20 media_rtpmanager_test=20)
  string(REPLACE "=" ";" _t ${_t})
  list(GET _t 0 _n)
  list(GET _t 1 _s)
  set(FENWA_TEST_SECONDS_${_n} ${_s})
endforeach()

function(fenwa_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  get_filename_component(_sub ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_property(GLOBAL APPEND PROPERTY FENWA_AREAS_${_sub} ${name})
endfunction()

function(fenwa_test name)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  # The test programs are most of the compile time, and their assertion macros cost the
  # optimiser far more than they gain from it; the code under test keeps the build's level.
  foreach(_opt ${FENWA_TEST_OPT})
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${_opt}>)
  endforeach()
  target_compile_definitions(${name} PRIVATE
    FENWA_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
    FENWA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(DEFINED FENWA_TEST_SECONDS_${name})
    set_tests_properties(${name} PROPERTIES COST ${FENWA_TEST_SECONDS_${name}})
  endif()
endfunction()

# Includes every area fragment of the calling subsystem directory and defines the
# subsystem's umbrella library that links all of its areas.
macro(fenwa_subsystem name)
  file(GLOB _fenwa_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _fenwa_fragments)
  foreach(_f ${_fenwa_fragments})
    include(${_f})
  endforeach()
  get_property(_areas GLOBAL PROPERTY FENWA_AREAS_${name})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${_areas})
endmacro()
