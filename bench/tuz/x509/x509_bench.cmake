# The X.509 benchmark reads the copied CA bundle and measures libcrypto beside us.
target_link_libraries(${name} PRIVATE crypto)
target_compile_definitions(${name} PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
