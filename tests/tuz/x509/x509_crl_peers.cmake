# libcrypto reads the generated PEM files of the CRL peer test.
target_link_libraries(tuz_x509_crl_peers_test PRIVATE crypto)
