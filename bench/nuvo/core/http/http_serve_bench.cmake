target_compile_definitions(http_serve_bench PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>")
add_dependencies(http_serve_bench nuvo)
target_compile_options(http_serve_bench PRIVATE ${NUVO_NO_RESTRICT})
