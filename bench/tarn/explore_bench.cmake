target_compile_definitions(explore_bench PRIVATE NUVO_SCRIPTS="${PROJECT_SOURCE_DIR}/scripts")
