quarn_bench(NAME core_streams DEPS core_v2_qcore tarvex_testing)
if(TARGET core_streams_bench)
  target_compile_definitions(core_streams_bench PRIVATE
    QUARN_STREAMS_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/core_streams_client.py"
    QUARN_PROTO_ROOT="${PROJECT_SOURCE_DIR}/proto")
endif()
