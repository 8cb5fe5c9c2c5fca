# The peer of the ws benchmark: a libwebsockets echo server.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBWEBSOCKETS REQUIRED IMPORTED_TARGET libwebsockets)
target_link_libraries(${name} PRIVATE PkgConfig::LIBWEBSOCKETS)
target_compile_options(${name} PRIVATE ${NUVO_NO_RESTRICT})
