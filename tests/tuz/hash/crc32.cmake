# zlib's crc32 is the reference the CRC-32 test compares with.
target_link_libraries(tuz_crc32_test PRIVATE z)
