# PCRE2 with JIT, matching one alternation of the same routes with named
# groups, is the peer. -Wrestrict: GCC 12 misfires on std::string
# concatenation at -O2 and above.
target_link_libraries(${name} PRIVATE pcre2-8)
target_compile_options(${name} PRIVATE ${NUVO_NO_RESTRICT})
