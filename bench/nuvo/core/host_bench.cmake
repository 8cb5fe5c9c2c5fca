target_compile_definitions(host_bench PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>"
  NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(host_bench nuvo)
