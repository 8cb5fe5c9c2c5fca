# The whole-file benchmarks keep their 256 MiB source in the build tree.
target_compile_definitions(${name} PRIVATE NUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
