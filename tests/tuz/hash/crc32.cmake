# zlib's crc32 is the reference the CRC-32 test compares with.
target_link_libraries(tuz_crc32_test PRIVATE z)
# A second run on the slicing tables alone, with the carry-less path switched off.
add_test(NAME tuz_crc32_test_portable COMMAND tuz_crc32_test)
set_tests_properties(tuz_crc32_test_portable PROPERTIES TIMEOUT 600 ENVIRONMENT TUZ_CRYPTO_CPU=portable
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
