# libcrypto's EVP key generation and derive are the peer of the key-share
# benchmark; the selection benchmark reads a captured hello.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
target_compile_definitions(${name} PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
