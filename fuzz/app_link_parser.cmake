if(TARGET app_features_profile_add_link_parser)
  quarn_fuzzer(NAME app_link_parser DEPS app_features_profile_add_link_parser)
endif()
