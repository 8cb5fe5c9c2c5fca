target_compile_definitions(site_bench PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NUVO_EXE="$<TARGET_FILE:nuvo>")
add_dependencies(site_bench nuvo)
target_compile_options(site_bench PRIVATE ${NUVO_NO_RESTRICT})
