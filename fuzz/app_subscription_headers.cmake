if(TARGET app_features_profile_data)
  quarn_fuzzer(NAME app_subscription_headers DEPS app_features_profile_data)
endif()
