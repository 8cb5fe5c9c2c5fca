# Every served declaration is registered once, every registered name served.
add_test(NAME nuvo_sdk_complete
  COMMAND ${NUVO_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/sdk_complete.py $<TARGET_FILE:nuvo_sdk_tables> ${CMAKE_NM}
          /usr/lib/x86_64-linux-gnu/tcc/libtcc1.a)
set_tests_properties(nuvo_sdk_complete PROPERTIES TIMEOUT 300)
