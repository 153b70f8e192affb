quarn_fuzzer(NAME sniff_dns DEPS tarvex_common_sniff)
