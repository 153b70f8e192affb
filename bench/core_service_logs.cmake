quarn_bench(NAME core_service_logs DEPS app_quarnvpncore tarvex_testing quarn_fake_core_paths)
if(TARGET core_service_logs_bench)
  add_dependencies(core_service_logs_bench quarn_fake_core)
  target_compile_definitions(core_service_logs_bench PRIVATE
    QUARN_LOG_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/core_service_logs_client.py")
endif()
