# libcrypto's EVP ChaCha20-Poly1305 is a peer of the protector benchmark.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
