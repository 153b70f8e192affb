quarn_bench(NAME local_grpc DEPS core_v2_qcore)
