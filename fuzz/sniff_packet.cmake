quarn_fuzzer(NAME sniff_packet DEPS tarvex_common_sniff)
