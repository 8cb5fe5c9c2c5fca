# The peer of the listener benchmark: a libuv server on one loop.
target_link_libraries(${name} PRIVATE uv)
