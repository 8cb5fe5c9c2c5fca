# Boost.Fiber's buffered_channel is recorded beside the channel benchmark.
find_package(boost_fiber REQUIRED CONFIG)
target_link_libraries(${name} PRIVATE Boost::fiber)
