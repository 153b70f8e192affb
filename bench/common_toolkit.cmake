quarn_bench(NAME common_toolkit DEPS tarvex_common)
