find_package(OpenSSL 3 REQUIRED)
quarn_bench(NAME sniff DEPS tarvex_common_sniff tarvex_common_ja3 OpenSSL::SSL)
