quarn_fuzzer(NAME profile_patch DEPS core_v2_config)
