# The latency burst runs the python client beside the benchmark.
find_program(NUVO_BENCH_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
target_compile_definitions(${name} PRIVATE NUVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NUVO_PYTHON="${NUVO_BENCH_PYTHON}")
