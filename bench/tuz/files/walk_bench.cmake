# The walk benchmarks keep their generated tree in the build tree.
target_compile_definitions(${name} PRIVATE NUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
