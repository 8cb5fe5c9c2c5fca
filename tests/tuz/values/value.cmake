# The value header from C: one C99 caller compiled by gcc in strict C99 and by
# TinyCC (the hosted applications' compiler), both linked into the value test.
set(value_c_caller ${CMAKE_CURRENT_LIST_DIR}/value_c_caller.c)
target_sources(tuz_value_test PRIVATE ${value_c_caller})
set_source_files_properties(${value_c_caller} PROPERTIES
  COMPILE_OPTIONS "-std=c99;-pedantic;${NUVO_WARNINGS}"
  COMPILE_DEFINITIONS "VALUE_C_CALLER=valueCallerGcc")
find_program(NUVO_TCC tcc REQUIRED)
set(value_c_caller_tcc ${CMAKE_CURRENT_BINARY_DIR}/value_c_caller_tcc.o)
add_custom_command(OUTPUT ${value_c_caller_tcc}
  COMMAND ${NUVO_TCC} -c -DVALUE_C_CALLER=valueCallerTcc -I${PROJECT_SOURCE_DIR}/lib/tuz/include
          ${value_c_caller} -o ${value_c_caller_tcc}
  DEPENDS ${value_c_caller} ${PROJECT_SOURCE_DIR}/lib/tuz/include/tuz/value.h
  COMMENT "TinyCC: value_c_caller.c")
target_sources(tuz_value_test PRIVATE ${value_c_caller_tcc})
# TinyCC objects carry no stack note; the test's stack stays non-executable.
target_link_options(tuz_value_test PRIVATE -Wl,-z,noexecstack)
