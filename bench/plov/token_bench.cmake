target_compile_definitions(token_bench PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
