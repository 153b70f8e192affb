if(TARGET app_features_profile_model)
  quarn_fuzzer(NAME app_user_override DEPS app_features_profile_model)
endif()
