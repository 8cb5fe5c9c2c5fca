# The comparison store; only the benchmark links it.
find_library(NUVO_SQLITE3 sqlite3 REQUIRED)
target_link_libraries(journal_bench PRIVATE ${NUVO_SQLITE3})
