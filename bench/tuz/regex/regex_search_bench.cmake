# RE2 and PCRE2 (with JIT) are the search peers. -Wrestrict: GCC 12 misfires on
# std::string concatenation at -O2 and above.
target_link_libraries(${name} PRIVATE re2 pcre2-8)
target_compile_options(${name} PRIVATE ${NUVO_NO_RESTRICT})
