target_compile_definitions(https_bench PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>")
add_dependencies(https_bench nuvo)
target_compile_options(https_bench PRIVATE ${NUVO_NO_RESTRICT})
