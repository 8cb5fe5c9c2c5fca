# The archive benchmarks write their fixtures with the committed generator and xz.
target_compile_definitions(${name} PRIVATE
  NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  NUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
