# Digest and cipher throughput against OpenSSL's EVP in the same program.
find_package(OpenSSL REQUIRED)
add_executable(bench_crypto ${CMAKE_SOURCE_DIR}/bench/crypto_bench.cpp)
target_include_directories(bench_crypto PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_crypto PRIVATE foundation_crypto_core OpenSSL::Crypto)
