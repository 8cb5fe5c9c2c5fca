target_compile_options(servers_bench PRIVATE ${NUVO_NO_RESTRICT})
