# Sealing tests open envelopes with an independent reader on libcrypto
# (test-only).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
foreach(t nuvo_credential_test nuvo_credential_run_test)
  target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/credential_reader.c)
  target_link_libraries(${t} PRIVATE OpenSSL::Crypto)
endforeach()
