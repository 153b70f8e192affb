quarn_fuzzer(NAME proxy_journal DEPS core_v2_qcore)
