# The libFuzzer target over the DER, PEM and X.509 readers: clang only, on request
# (`make fuzz`). Ordinary builds run its corpus through tuz_x509_fuzz_test.
if(NUVO_FUZZ)
  add_executable(tuz_x509_fuzz ${CMAKE_CURRENT_LIST_DIR}/x509_fuzzer.cpp)
  target_link_libraries(tuz_x509_fuzz PRIVATE tuz)
  target_include_directories(tuz_x509_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(tuz_x509_fuzz PRIVATE ${NUVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(tuz_x509_fuzz PRIVATE -fsanitize=fuzzer)
endif()
