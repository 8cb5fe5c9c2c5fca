# The same records compiled as C, to compare their layout with C++'s.
target_sources(pova_layout_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/layout_sizes.c)
