# The peer of the stream benchmark: libuv clients and echo servers.
target_link_libraries(${name} PRIVATE uv)
