# The SDK table generator stores headers in their compact form; the tests
# that check it against the sources link the same code.
foreach(t nuvo_header_strip_test nuvo_tcc_test)
  target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src/tools/header_strip.cpp)
endforeach()
