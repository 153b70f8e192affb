# A later start's hand-over (QuarnVPN with a link) beside a bare QLocalSocket client's round trip.
if(TARGET host AND TARGET QuarnVPN)
  add_executable(host_handover_client ${CMAKE_CURRENT_SOURCE_DIR}/host_handover_client.cpp)
  target_link_libraries(host_handover_client PRIVATE Qt6::Core Qt6::Network)
  add_executable(host_handover_bench ${CMAKE_CURRENT_SOURCE_DIR}/host_handover_bench.cpp)
  target_link_libraries(host_handover_bench PRIVATE host benchmark::benchmark)
  target_compile_definitions(host_handover_bench PRIVATE
    QUARN_HOST_PROGRAM="$<TARGET_FILE:QuarnVPN>"
    QUARN_HANDOVER_CLIENT="$<TARGET_FILE:host_handover_client>")
  add_dependencies(host_handover_bench QuarnVPN host_handover_client)
endif()
