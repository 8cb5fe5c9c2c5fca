# The listening side of the two-process tests runs in a process of its own.
add_executable(dasko_endpoint_listener ${CMAKE_CURRENT_LIST_DIR}/endpoint_listener_main.cpp)
target_link_libraries(dasko_endpoint_listener PRIVATE dasko)
target_compile_options(dasko_endpoint_listener PRIVATE ${NUVO_WARNINGS})
add_dependencies(dasko_endpoint_process_test dasko_endpoint_listener)
target_compile_definitions(dasko_endpoint_process_test PRIVATE
  DASKO_ENDPOINT_LISTENER="$<TARGET_FILE:dasko_endpoint_listener>")
