quarn_fuzzer(NAME succinct_set DEPS tarvex_common_tvx)
