# Peer of the client benchmark: libcurl (built with OpenSSL), easy and multi.
find_package(CURL REQUIRED)
target_link_libraries(${name} PRIVATE CURL::libcurl)
