quarn_bench(NAME ipset DEPS tarvex_common_ipset)
