# The libFuzzer target over the event-stream parser, only in a clang build
# configured with NUVO_FUZZ (`make fuzz`); CI runs its corpus through
# rimo_sse_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(rimo_sse_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/rimo/sse/sse_fuzz.cpp)
  target_link_libraries(rimo_sse_fuzz PRIVATE rimo)
  target_compile_options(rimo_sse_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(rimo_sse_fuzz PRIVATE -fsanitize=fuzzer)
endif()
