# Balance replies through the phone window's component: only the balance is
# shown, no setting the reply names changes.
if(TARGET ui_sipui)
  fenwa_fuzzer(balance_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/balance_fuzz.cpp DEPS ui_sipui)
endif()
