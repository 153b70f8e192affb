quarn_fuzzer(NAME app_group_list DEPS app_quarnvpncore)
