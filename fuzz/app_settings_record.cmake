if(TARGET app_features_settings_model)
  quarn_fuzzer(NAME app_settings_record DEPS app_features_settings_model)
endif()
