# md4c called directly: the system's shared objects, linked into the benchmark only.
target_link_libraries(markdown_bench PRIVATE md4c-html md4c)
