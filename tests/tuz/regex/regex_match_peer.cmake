# PCRE2 is a matching peer; the Unicode data package is installed by the
# first test that needs it, one test at a time.
target_link_libraries(tuz_regex_match_peer_test PRIVATE pcre2-8)
set_tests_properties(tuz_regex_match_peer_test tuz_unicode_tables_test PROPERTIES RESOURCE_LOCK unicode_package)
