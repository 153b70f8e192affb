quarn_bench(NAME profile_import DEPS core_v2_config_parse core_v2_config core_parlox
            tarvex_common_base64 tarvex_option)
