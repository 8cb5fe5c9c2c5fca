# PCRE2 is the peer the pattern-language test compares compilations with.
target_link_libraries(tuz_regex_peer_test PRIVATE pcre2-8)
