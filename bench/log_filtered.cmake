quarn_bench(NAME log_filtered DEPS tarvex_log)
