if(TARGET app_features_per_app_proxy)
  quarn_fuzzer(NAME app_per_app_backup DEPS app_features_per_app_proxy)
endif()
