quarn_bench(NAME config_build DEPS core_v2_config tarvex_option)
