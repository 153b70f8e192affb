quarn_bench(NAME dns_cache DEPS tarvex_dns)
