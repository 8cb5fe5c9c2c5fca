# The libFuzzer target over header-block parsing, only in a clang build
# configured with NUVO_FUZZ (`make fuzz`); its corpus runs through
# rimo_headers_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(rimo_headers_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/rimo/http/headers_fuzz.cpp)
  target_link_libraries(rimo_headers_fuzz PRIVATE rimo)
  target_include_directories(rimo_headers_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(rimo_headers_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(rimo_headers_fuzz PRIVATE -fsanitize=fuzzer)
endif()
