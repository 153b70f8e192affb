quarn_fuzzer(NAME link_url DEPS core_parlox)
