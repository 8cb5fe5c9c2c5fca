# The journal test runs children with a preloaded shim that fails write,
# fsync and close on the journal; the shim is plain C without sanitizers.
add_library(pova_session_fail_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/fail_shim.c)
set_target_properties(pova_session_fail_shim PROPERTIES LINKER_LANGUAGE C)
target_compile_options(pova_session_fail_shim PRIVATE ${NUVO_WARNINGS} -fno-sanitize=all)
target_link_options(pova_session_fail_shim PRIVATE -fno-sanitize=all)
target_link_libraries(pova_session_fail_shim PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(pova-session_journal_test pova_session_fail_shim)
target_compile_definitions(pova-session_journal_test PRIVATE
  FAIL_SHIM="$<TARGET_FILE:pova_session_fail_shim>")
