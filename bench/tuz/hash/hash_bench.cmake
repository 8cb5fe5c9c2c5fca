# Peers of the hash benchmark: zlib's crc32 and XXH3.
target_link_libraries(${name} PRIVATE z xxhash)
