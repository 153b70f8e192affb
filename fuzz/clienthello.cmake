quarn_fuzzer(NAME clienthello DEPS tarvex_common_ja3)
