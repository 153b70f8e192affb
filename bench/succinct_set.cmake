quarn_bench(NAME succinct_set DEPS tarvex_common_tvx)
