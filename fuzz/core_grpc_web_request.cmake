if(TARGET core_cmd)
  quarn_fuzzer(NAME core_grpc_web_request DEPS core_cmd)
endif()
