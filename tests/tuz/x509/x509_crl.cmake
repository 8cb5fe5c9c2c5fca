# The CRL test signs the lists it builds with libcrypto's Ed25519.
target_link_libraries(tuz_x509_crl_test PRIVATE crypto)
