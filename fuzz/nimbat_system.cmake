quarn_fuzzer(NAME nimbat_system DEPS nimbat)
