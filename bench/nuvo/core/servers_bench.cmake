target_compile_options(servers_bench PRIVATE -Wno-restrict)
