# The reference renderer: the system's md4c, linked into the test only.
target_link_libraries(nuvo_markdown_run_test PRIVATE md4c-html md4c)
