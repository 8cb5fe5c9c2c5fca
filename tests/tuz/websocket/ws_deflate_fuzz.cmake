# The libFuzzer target over the permessage-deflate inflater and the negotiation
# readers, only in a clang build configured with NUVO_FUZZ (`make fuzz`); CI
# runs its corpus through tuz_ws_deflate_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(tuz_ws_deflate_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/tuz/websocket/ws_deflate_fuzz.cpp)
  target_link_libraries(tuz_ws_deflate_fuzz PRIVATE tuz)
  target_compile_options(tuz_ws_deflate_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(tuz_ws_deflate_fuzz PRIVATE -fsanitize=fuzzer)
endif()
