# The peer of the jeda benchmark: libuuid's uuid_generate_random (Debian uuid-dev).
target_link_libraries(mure_bench PRIVATE uuid)
