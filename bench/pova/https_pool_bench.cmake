# The pool benchmark runs the tests' mock provider and test PKI.
target_include_directories(https_pool_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(https_pool_bench PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NUVO_PYTHON="${NUVO_PYTHON}")
