# libcrypto's AES-256-GCM is the peer.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(credential_bench PRIVATE OpenSSL::Crypto)
