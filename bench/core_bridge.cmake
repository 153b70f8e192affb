quarn_bench(NAME core_bridge DEPS app_quarnvpncore tarvex_testing quarn_fake_core_paths)
if(TARGET core_bridge_bench)
  add_dependencies(core_bridge_bench quarn_fake_core)
  target_compile_definitions(core_bridge_bench PRIVATE
    QUARN_HELLO_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/core_bridge_hello_client.py")
endif()
