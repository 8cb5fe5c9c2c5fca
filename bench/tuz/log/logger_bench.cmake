# spdlog (Debian libspdlog-dev) is the peer of the logger benchmark.
find_package(spdlog REQUIRED)
target_link_libraries(${name} PRIVATE spdlog::spdlog)
