# Path names, file and directory operations, registry helpers and the file stream.
fenwa_library(foundation_files SOURCES vspath.cpp vsfile.cpp vsregistry.cpp
  DEPS foundation_errors foundation_strings portability_files portability_registry portability_sys)
fenwa_test(foundation_path_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vspath_test.cpp
  DEPS foundation_files)
fenwa_test(foundation_file_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsfile_test.cpp
  DEPS foundation_files)
fenwa_test(foundation_registry_test LABEL foundation
  SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsregistry_test.cpp
  DEPS foundation_files)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/streams.cmake)
  fenwa_library(foundation_filestream SOURCES vsfilestream.cpp DEPS foundation_streams portability_files)
  fenwa_test(foundation_filestream_test LABEL foundation
    SOURCES ${CMAKE_SOURCE_DIR}/tests/foundation/vsfilestream_test.cpp
    DEPS foundation_filestream)
endif()
