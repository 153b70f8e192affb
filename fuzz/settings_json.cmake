quarn_fuzzer(NAME settings_json DEPS core_v2_config)
