# Peer of the download benchmark: libcurl (built with OpenSSL), easy.
find_package(CURL REQUIRED)
target_link_libraries(${name} PRIVATE CURL::libcurl)
