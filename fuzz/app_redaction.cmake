quarn_fuzzer(NAME app_redaction DEPS app_core_logger)
