quarn_bench(NAME rule_walk DEPS tarvex_route_rule)
