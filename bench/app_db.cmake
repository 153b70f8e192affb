quarn_bench(NAME app_db DEPS app_core_db)
