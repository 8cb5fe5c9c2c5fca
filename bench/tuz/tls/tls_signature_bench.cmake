# libcrypto makes the keys and signatures and is the peer of the signature benchmark.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
