# Crypto tests: libcrypto is the differential oracle (test-only, never linked
# into the library). The processor feature word is fixed per process, so
# every crypto test runs a second time on the portable code.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
file(GLOB crypto_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${crypto_tests})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(tuz_${name} PRIVATE OpenSSL::Crypto)
  add_test(NAME tuz_${name}_portable COMMAND tuz_${name})
  set_tests_properties(tuz_${name}_portable PROPERTIES TIMEOUT 600 ENVIRONMENT TUZ_CRYPTO_CPU=portable
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()
