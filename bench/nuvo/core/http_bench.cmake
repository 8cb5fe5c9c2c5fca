target_compile_definitions(http_bench PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>")
add_dependencies(http_bench nuvo)
target_compile_options(http_bench PRIVATE -Wno-restrict)
