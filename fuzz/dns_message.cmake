quarn_fuzzer(NAME dns_message DEPS tarvex_dns_message)
