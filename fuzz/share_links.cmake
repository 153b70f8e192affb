quarn_fuzzer(NAME share_links DEPS core_parlox tarvex_option)
