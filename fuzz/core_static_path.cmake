if(TARGET core_cmd)
  quarn_fuzzer(NAME core_static_path DEPS core_cmd)
endif()
