# The store test reads the system bundle with libcrypto as its oracle.
target_link_libraries(tuz_x509_store_test PRIVATE crypto)
