# The libFuzzer target over the frame codec, the message reader and the
# handshake checks, only in a clang build configured with NUVO_FUZZ (`make
# fuzz`); CI runs its corpus through tuz_websocket_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(tuz_websocket_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/tuz/websocket/websocket_fuzz.cpp)
  target_link_libraries(tuz_websocket_fuzz PRIVATE tuz)
  target_include_directories(tuz_websocket_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/lib/tuz/src)
  target_compile_options(tuz_websocket_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(tuz_websocket_fuzz PRIVATE -fsanitize=fuzzer)
endif()
