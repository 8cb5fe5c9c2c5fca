# Peer of the pool benchmark: libcurl's easy interface.
find_package(CURL REQUIRED)
target_link_libraries(${name} PRIVATE CURL::libcurl)
