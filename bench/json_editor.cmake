if(TARGET app_features_profile_details_json_editor)
  quarn_bench(NAME json_editor DEPS app_features_profile_details_json_editor)
  # Scrolling frame times of the tree, offscreen under the software scene graph (own main).
  add_executable(json_editor_frames_bench ${CMAKE_CURRENT_SOURCE_DIR}/json_editor_frames_bench.cpp)
  target_link_libraries(json_editor_frames_bench PRIVATE app_features_profile_details_json_editor
                        app_features_profile_details_json_editorplugin Qt6::Quick Qt6::Gui)
endif()
