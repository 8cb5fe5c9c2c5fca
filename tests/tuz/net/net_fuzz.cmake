# The libFuzzer target over the address parsers and the framers, only in a
# clang build configured with NUVO_FUZZ (`make fuzz`); CI runs its corpus
# through tuz_net_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(tuz_net_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/tuz/net/net_fuzz.cpp)
  target_link_libraries(tuz_net_fuzz PRIVATE tuz)
  target_include_directories(tuz_net_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/lib/tuz/src)
  target_compile_options(tuz_net_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(tuz_net_fuzz PRIVATE -fsanitize=fuzzer)
endif()
