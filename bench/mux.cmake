quarn_bench(NAME mux DEPS tarvex_common_mux tarvex_adapter)
