quarn_bench(NAME nimbat_system DEPS nimbat)
