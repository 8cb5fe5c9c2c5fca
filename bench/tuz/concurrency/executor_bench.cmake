# libuv's thread pool (uv_queue_work) is the peer of the executor benchmark.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
target_link_libraries(${name} PRIVATE PkgConfig::LIBUV)
