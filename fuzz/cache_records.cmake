quarn_fuzzer(NAME cache_records DEPS tarvex_adapter)
