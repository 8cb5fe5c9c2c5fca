# spdlog (Debian libspdlog-dev) is the peer of the log sinks benchmark.
find_package(spdlog REQUIRED)
target_link_libraries(${name} PRIVATE spdlog::spdlog)
