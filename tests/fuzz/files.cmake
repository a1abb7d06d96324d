fenwa_fuzzer(path_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/path_fuzz.cpp DEPS foundation_files)
# libxml2 comes with portability_registry.
fenwa_fuzzer(registry_fuzz SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/registry_fuzz.cpp
  DEPS foundation_files)
