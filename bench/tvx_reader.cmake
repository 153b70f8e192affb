quarn_bench(NAME tvx_reader DEPS tarvex_common_tvx)
