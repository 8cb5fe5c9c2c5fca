# The URL peer test reads URLs with libcurl's URL API too (test only).
find_package(CURL REQUIRED)
target_link_libraries(rimo_url_peer_test PRIVATE CURL::libcurl)
