quarn_fuzzer(NAME trojan DEPS tarvex_transport_trojan)
