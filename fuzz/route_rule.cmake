quarn_fuzzer(NAME route_rule DEPS tarvex_route_rule)
