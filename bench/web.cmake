# Web-services request shapes through the fetch helper, beside the curl tool.
add_executable(bench_web ${CMAKE_SOURCE_DIR}/bench/web_bench.cpp)
target_include_directories(bench_web PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_web PRIVATE web_httpfetch)
