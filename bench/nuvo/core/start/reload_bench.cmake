target_compile_definitions(reload_bench PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NUVO_EXE="$<TARGET_FILE:nuvo>")
add_dependencies(reload_bench nuvo)
target_compile_options(reload_bench PRIVATE ${NUVO_NO_RESTRICT})
