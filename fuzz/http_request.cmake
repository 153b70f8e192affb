quarn_fuzzer(NAME http_request DEPS tarvex_inbound)
