# The peer of the engine benchmark: libuv's async handles and timers.
target_link_libraries(${name} PRIVATE uv)
