quarn_fuzzer(NAME socks_request DEPS tarvex_inbound)
