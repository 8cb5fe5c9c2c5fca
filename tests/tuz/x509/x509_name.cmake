# The name test reads the python model's answers from a gzip file.
target_link_libraries(tuz_x509_name_test PRIVATE z)
