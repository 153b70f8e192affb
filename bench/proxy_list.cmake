quarn_bench(NAME proxy_list DEPS app_features_proxy app_features_proxyplugin app_core_l10n_qmlplugin
            app_core_router_dialogplugin Qt6::Quick
            Qt6::QuickControls2 quarn_fake_core_paths)
if(TARGET proxy_list_bench)
  target_compile_definitions(proxy_list_bench PRIVATE
    QUARN_PROXY_LIST_DECODER="${CMAKE_CURRENT_SOURCE_DIR}/proxy_list_decode.py")
  add_dependencies(proxy_list_bench quarn_core_peer_py)
endif()
