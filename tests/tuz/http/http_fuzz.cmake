# The libFuzzer target over the HTTP readers, only in a clang build configured
# with NUVO_FUZZ (`make fuzz`); CI runs its corpus through tuz_http_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(tuz_http_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/tuz/http/http_fuzz.cpp)
  target_link_libraries(tuz_http_fuzz PRIVATE tuz)
  target_compile_options(tuz_http_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(tuz_http_fuzz PRIVATE -fsanitize=fuzzer)
endif()
