# The peer of the copy benchmark: nlohmann::json (Debian nlohmann-json3-dev).
find_package(nlohmann_json REQUIRED)
target_link_libraries(value_copy_bench PRIVATE nlohmann_json::nlohmann_json)
# -Wrestrict: GCC 12 misfires on std::string concatenation at -O2 and above.
target_compile_options(value_copy_bench PRIVATE ${NUVO_NO_RESTRICT})
