quarn_bench(NAME nimbat_gvisor DEPS nimbat)
