quarn_bench(NAME core_log DEPS core_v2_qcore)
