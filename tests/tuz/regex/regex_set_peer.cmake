# PCRE2 runs each member of the set alone.
target_link_libraries(tuz_regex_set_peer_test PRIVATE pcre2-8)
