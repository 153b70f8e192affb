if(TARGET app_features_per_app_proxy)
  quarn_bench(NAME per_app_proxy DEPS app_features_per_app_proxy)
endif()
