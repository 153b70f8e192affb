quarn_fuzzer(NAME sniff_http DEPS tarvex_common_sniff)
