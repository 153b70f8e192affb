quarn_fuzzer(NAME tvx_reader DEPS tarvex_common_tvx)
