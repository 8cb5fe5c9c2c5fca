# The path benchmark generates the openssl certificate matrix and measures libcrypto beside us.
target_link_libraries(${name} PRIVATE crypto)
target_compile_definitions(${name} PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
