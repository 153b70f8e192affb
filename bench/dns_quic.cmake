# Needs the loopback QUIC test server, which is built with the tests.
if(QUARN_BUILD_TESTS)
  quarn_bench(NAME dns_quic
    DEPS tarvex_dns_quic tarvex_dns_h3 tarvex_common_quic quic_test_server tarvex_option tarvex_log)
endif()
