# Datagram latency through the connection server to the owner's thread, beside a plain recvfrom loop.
add_executable(bench_net ${CMAKE_SOURCE_DIR}/bench/net_bench.cpp)
target_include_directories(bench_net PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_net PRIVATE net_sockets Threads::Threads)
