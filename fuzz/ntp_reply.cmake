quarn_fuzzer(NAME ntp_reply DEPS tarvex_common_ntp)
