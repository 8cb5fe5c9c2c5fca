# The peer of the echo benchmark: a libwebsockets echo server.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBWEBSOCKETS REQUIRED IMPORTED_TARGET libwebsockets)
target_link_libraries(${name} PRIVATE PkgConfig::LIBWEBSOCKETS)
