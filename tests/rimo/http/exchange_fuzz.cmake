# The libFuzzer target over the HTTP/1 exchange, only in a clang build
# configured with NUVO_FUZZ (`make fuzz`); its corpus runs through
# rimo_exchange_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(rimo_exchange_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/rimo/http/exchange_fuzz.cpp)
  target_link_libraries(rimo_exchange_fuzz PRIVATE rimo)
  target_include_directories(rimo_exchange_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(rimo_exchange_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(rimo_exchange_fuzz PRIVATE -fsanitize=fuzzer)
endif()
