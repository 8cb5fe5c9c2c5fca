# The symbol tables' test rebuilds them from the same lists.
target_include_directories(nuvo_tcc_test PRIVATE ${PROJECT_BINARY_DIR}/src/generated)
