quarn_fuzzer(NAME nimbat_stack DEPS nimbat)
