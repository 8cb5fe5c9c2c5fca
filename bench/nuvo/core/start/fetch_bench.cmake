# Peer of the fetch benchmark: libcurl's easy interface.
find_package(CURL REQUIRED)
target_link_libraries(${name} PRIVATE CURL::libcurl)
# -Wrestrict: GCC 12 misfires on std::string concatenation at -O2 and above.
target_compile_options(${name} PRIVATE ${NUVO_NO_RESTRICT})
