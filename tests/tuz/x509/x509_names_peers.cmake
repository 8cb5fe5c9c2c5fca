# libcrypto is the oracle the name and extension peer test compares with.
target_link_libraries(tuz_x509_names_peers_test PRIVATE crypto)
