# tuzProcessOpen is called from a small helper program, so strace can follow
# exactly what it starts.
add_executable(tuz_process_open_helper ${CMAKE_CURRENT_LIST_DIR}/process_open_helper.cpp)
target_link_libraries(tuz_process_open_helper PRIVATE tuz)
target_compile_options(tuz_process_open_helper PRIVATE ${NUVO_WARNINGS})
add_dependencies(tuz_process_test tuz_process_open_helper)
target_compile_definitions(tuz_process_test PRIVATE
  NUVO_PROCESS_OPEN_HELPER="$<TARGET_FILE:tuz_process_open_helper>")
