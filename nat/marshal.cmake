# Message classes of the relay protocol, on the marshalled-blob envelope.
fenwa_library(nat_marshal SOURCES qormarshal.cpp qormarshalcorvix.cpp
  DEPS foundation_crypto foundation_streams foundation_strings)
fenwa_test(nat_marshal_test LABEL nat TIMEOUT 60
  SOURCES ${CMAKE_SOURCE_DIR}/tests/nat/marshal_test.cpp
  DEPS nat_marshal)
