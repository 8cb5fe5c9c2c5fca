# The CRL benchmark builds and signs its list with the tests' CRL builder and
# measures libcrypto beside us.
target_link_libraries(${name} PRIVATE crypto)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(${name} PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
