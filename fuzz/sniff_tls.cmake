quarn_fuzzer(NAME sniff_tls DEPS tarvex_common_sniff)
