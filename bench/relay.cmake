quarn_bench(NAME relay DEPS tarvex_common_bufio tarvex_adapter)
