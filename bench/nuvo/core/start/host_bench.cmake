target_compile_definitions(host_bench PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>"
  NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(host_bench nuvo)
# -Wrestrict: GCC 12 misfires on std::string concatenation at -O2 and above.
target_compile_options(host_bench PRIVATE ${NUVO_NO_RESTRICT})
