# The libFuzzer target over the URL module, only in a clang build configured
# with NUVO_FUZZ (`make fuzz`); CI runs its corpus through
# rimo_url_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(rimo_url_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/rimo/url/url_fuzz.cpp)
  target_link_libraries(rimo_url_fuzz PRIVATE rimo)
  target_compile_options(rimo_url_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(rimo_url_fuzz PRIVATE -fsanitize=fuzzer)
endif()
