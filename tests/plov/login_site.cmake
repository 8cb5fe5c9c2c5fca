# The hosted-site login runs the built nuvo executable.
target_compile_definitions(plov_login_site_test PRIVATE NUVO_EXE="$<TARGET_FILE:nuvo>")
add_dependencies(plov_login_site_test nuvo)
