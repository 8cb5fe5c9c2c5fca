# The SDK plumbing with a second library beside the runtime: its archive,
# and the generator and checks driven with both entries.
add_library(nuvo_sdk_demo STATIC ${CMAKE_CURRENT_SOURCE_DIR}/nuvo/sdk_multi/demo.c)
target_include_directories(nuvo_sdk_demo PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/nuvo/sdk_multi/include)
target_link_libraries(nuvo_sdk_demo PUBLIC tuz)
target_compile_options(nuvo_sdk_demo PRIVATE ${NUVO_WARNINGS})
add_test(NAME nuvo_sdk_multi
  COMMAND ${NUVO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/nuvo/sdk_multi/sdk_multi_test.py ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR}/src/generated ${CMAKE_NM} $<TARGET_FILE:nuvo_sdk_demo>)
