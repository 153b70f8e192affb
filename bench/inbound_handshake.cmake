quarn_bench(NAME inbound_handshake DEPS tarvex_inbound)
