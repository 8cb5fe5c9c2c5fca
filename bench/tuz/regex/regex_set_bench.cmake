# RE2::Set is the peer. -Wrestrict: GCC 12 misfires on std::string
# concatenation at -O2 and above.
target_link_libraries(${name} PRIVATE re2)
target_compile_options(${name} PRIVATE ${NUVO_NO_RESTRICT})
