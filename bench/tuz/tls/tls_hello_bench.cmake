# The hello benchmark reads a captured ClientHello from the test data.
target_compile_definitions(${name} PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
