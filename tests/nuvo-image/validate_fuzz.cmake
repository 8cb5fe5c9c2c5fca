# The libFuzzer target over image validation, only in a clang build
# configured with NUVO_FUZZ (`make fuzz`); its corpus runs through
# nuvo-image_validate_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(nuvo_image_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/nuvo-image/validate_fuzz.cpp)
  target_link_libraries(nuvo_image_fuzz PRIVATE nuvo-image)
  target_compile_options(nuvo_image_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(nuvo_image_fuzz PRIVATE -fsanitize=fuzzer)
endif()
