quarn_bench(NAME tls_stream DEPS tarvex_common_tls)
