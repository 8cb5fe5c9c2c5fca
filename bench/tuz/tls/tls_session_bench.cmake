# libcrypto's EVP AEADs are the peer of the record protection benchmark.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
