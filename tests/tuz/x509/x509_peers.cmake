# libcrypto is the oracle the X.509 peer test compares certificates with.
target_link_libraries(tuz_x509_peers_test PRIVATE crypto)
