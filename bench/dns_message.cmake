quarn_bench(NAME dns_message DEPS tarvex_dns_message)
