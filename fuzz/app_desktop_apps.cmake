if(TARGET app_features_per_app_proxy)
  quarn_fuzzer(NAME app_desktop_apps DEPS app_features_per_app_proxy)
endif()
