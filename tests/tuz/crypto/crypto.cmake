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
target_sources(tuz_digest_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/digest_c_caller.c)
target_sources(tuz_ed25519_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ed25519_c_caller.c)

# The constant-time check runs under memcheck, which cannot run sanitized
# binaries: the program and a copy of the library are built optimised and
# without sanitizers, and the check runs the portable code.
find_program(NUVO_VALGRIND valgrind REQUIRED)
file(GLOB_RECURSE tuz_plain_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/tuz/src/*.cpp)
add_library(tuz_plain STATIC ${tuz_plain_sources})
target_include_directories(tuz_plain PUBLIC ${PROJECT_SOURCE_DIR}/lib/tuz/include
  PRIVATE ${PROJECT_SOURCE_DIR}/lib/tuz/src ${PROJECT_SOURCE_DIR}/lib/tuz/host)
target_compile_definitions(tuz_plain PRIVATE _GNU_SOURCE)
target_link_libraries(tuz_plain PUBLIC Threads::Threads lzma ${CMAKE_DL_LIBS})
add_executable(tuz_constant_time_check ${CMAKE_CURRENT_LIST_DIR}/constant_time_check.cpp)
target_link_libraries(tuz_constant_time_check PRIVATE tuz_plain)
target_include_directories(tuz_constant_time_check PRIVATE ${PROJECT_SOURCE_DIR}/lib/tuz/src)
set(plain_options -O2 -g ${NUVO_WARNINGS})
set_property(TARGET tuz_plain PROPERTY COMPILE_OPTIONS ${plain_options}
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
set_property(TARGET tuz_constant_time_check PROPERTY COMPILE_OPTIONS ${plain_options})
set_property(TARGET tuz_constant_time_check PROPERTY LINK_OPTIONS "")
add_test(NAME tuz_crypto_constant_time
  COMMAND ${NUVO_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes
          --suppressions=${CMAKE_CURRENT_LIST_DIR}/constant_time.supp
          $<TARGET_FILE:tuz_constant_time_check>)
set_tests_properties(tuz_crypto_constant_time PROPERTIES TIMEOUT 600 ENVIRONMENT TUZ_CRYPTO_CPU=portable)
# The primitives with processor paths again on the features memcheck emulates
# (AES-NI, PCLMULQDQ, AVX2; not AVX-512, which it cannot run).
add_test(NAME tuz_crypto_constant_time_detected
  COMMAND ${NUVO_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes
          --suppressions=${CMAKE_CURRENT_LIST_DIR}/constant_time.supp
          $<TARGET_FILE:tuz_constant_time_check> sha384 sha512 hmac-sha512 chacha20 poly1305
          "chacha20-poly1305 encrypt" "chacha20-poly1305 open" aes aes-gcm)
set_tests_properties(tuz_crypto_constant_time_detected PROPERTIES TIMEOUT 600)

# The stack depth of RSA and the curves, in the same optimised build
# without sanitizers (their instrumentation changes frame sizes).
add_executable(tuz_crypto_stack_check ${CMAKE_CURRENT_LIST_DIR}/stack_check.cpp)
target_link_libraries(tuz_crypto_stack_check PRIVATE tuz_plain)
target_compile_definitions(tuz_crypto_stack_check PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_property(TARGET tuz_crypto_stack_check PROPERTY COMPILE_OPTIONS ${plain_options})
set_property(TARGET tuz_crypto_stack_check PROPERTY LINK_OPTIONS "")
add_test(NAME tuz_crypto_stack COMMAND tuz_crypto_stack_check)
add_test(NAME tuz_crypto_stack_portable COMMAND tuz_crypto_stack_check)
set_tests_properties(tuz_crypto_stack_portable PROPERTIES ENVIRONMENT TUZ_CRYPTO_CPU=portable)
