target_compile_definitions(mcp_http_bench PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NUVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
