# libcrypto's EVP forms are the peer of the crypto benchmark.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
