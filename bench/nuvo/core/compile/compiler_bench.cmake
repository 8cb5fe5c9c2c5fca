target_compile_definitions(compiler_bench PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  NUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_compile_options(compiler_bench PRIVATE ${NUVO_NO_RESTRICT})
