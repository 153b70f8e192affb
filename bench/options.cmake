quarn_bench(NAME options DEPS tarvex_option)
target_compile_definitions(options_bench PRIVATE QUARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
