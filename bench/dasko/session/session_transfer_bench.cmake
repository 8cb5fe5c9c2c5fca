# The in-memory network between two sessions is shared with the tests.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
