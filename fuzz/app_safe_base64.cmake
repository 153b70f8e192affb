if(TARGET app_features_profile_data)
  quarn_fuzzer(NAME app_safe_base64 DEPS app_features_profile_data)
endif()
