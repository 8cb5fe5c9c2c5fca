# The libFuzzer target over the reliable-UDP decoders, only in a clang build
# configured with NUVO_FUZZ (`make fuzz`); CI runs its corpus through
# dasko_wire_fuzz_corpus_test.
if(NUVO_FUZZ)
  add_executable(dasko_wire_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/dasko/wire/wire_fuzz.cpp)
  target_link_libraries(dasko_wire_fuzz PRIVATE dasko)
  target_compile_options(dasko_wire_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(dasko_wire_fuzz PRIVATE -fsanitize=fuzzer)
endif()
