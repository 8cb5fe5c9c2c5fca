# The Name benchmark measures libcrypto's X509_NAME_cmp beside us.
target_link_libraries(${name} PRIVATE crypto)
