quarn_bench(NAME core_start DEPS core_v2_qcore tarvex_option)
