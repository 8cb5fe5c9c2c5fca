# The libFuzzer targets over the HTTP readers and the HTTP/1 parsers, only in a
# clang build configured with NUVO_FUZZ (`make fuzz`); CI runs their corpora
# through tuz_http_fuzz_corpus_test and tuz_http1_fuzz_corpus_test.
if(NUVO_FUZZ)
  foreach(fuzz http http1)
    add_executable(tuz_${fuzz}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/tuz/http/${fuzz}_fuzz.cpp)
    target_link_libraries(tuz_${fuzz}_fuzz PRIVATE tuz)
    target_compile_options(tuz_${fuzz}_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
    target_link_options(tuz_${fuzz}_fuzz PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
