target_compile_definitions(http_serve_bench PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>"
                           NUVO_SITE_APP="${CMAKE_SOURCE_DIR}/examples/site/app.c")
add_dependencies(http_serve_bench nuvo)
target_compile_options(http_serve_bench PRIVATE ${NUVO_NO_RESTRICT})
