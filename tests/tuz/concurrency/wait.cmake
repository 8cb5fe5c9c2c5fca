# The wait header's inline deadline arithmetic, compiled and run by TinyCC.
find_program(NUVO_TCC tcc)
if(NUVO_TCC)
  add_test(NAME tuz_wait_tcc
    COMMAND ${NUVO_TCC} -I${PROJECT_SOURCE_DIR}/lib/tuz/include -run ${CMAKE_CURRENT_LIST_DIR}/wait_tcc.c)
endif()
