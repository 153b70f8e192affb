quarn_fuzzer(NAME options DEPS tarvex_option)
