# The store benchmark loads the system bundle and builds a matrix chain beside libcrypto.
target_link_libraries(${name} PRIVATE crypto)
target_compile_definitions(${name} PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
