quarn_bench(NAME app_redaction DEPS app_core_logger)
