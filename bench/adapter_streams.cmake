quarn_bench(NAME adapter_streams DEPS tarvex_adapter)
