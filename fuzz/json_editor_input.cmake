if(TARGET app_features_profile_details_json_editor)
  quarn_fuzzer(NAME json_editor_input DEPS app_features_profile_details_json_editor)
endif()
