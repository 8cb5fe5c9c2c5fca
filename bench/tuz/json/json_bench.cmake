# The peer of the JSON benchmark: RapidJSON's DOM and SAX reader and its
# writer (Debian rapidjson-dev, header-only).
find_package(RapidJSON REQUIRED)
target_include_directories(json_bench SYSTEM PRIVATE ${RapidJSON_INCLUDE_DIRS})
# -Wrestrict: GCC 12 misfires on std::string concatenation at -O2 and above.
target_compile_options(json_bench PRIVATE ${NUVO_NO_RESTRICT})
