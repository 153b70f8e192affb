# Generation of protobuf messages and gRPC stubs.
#
#   quarn_proto_library(NAME quarnvpn_proto OUTPUT_NAME quarnvpn-proto ROOT proto)
#
# Every .proto file below ROOT is compiled with protoc (import paths relative to ROOT, so
# "v2/qcore/qcore.proto" is included as "v2/qcore/qcore.pb.h"); files that declare a service
# also get their gRPC stubs ("….grpc.pb.h"). Everything goes into ONE shared library: Debian's
# libprotobuf is a shared library with one process-wide descriptor pool, and it aborts a process
# in which two loaded objects each register the same generated file. The core library, the
# helper and the application all link this one library instead of compiling the messages in.

find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_program(QUARN_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(quarn_proto_library)
  cmake_parse_arguments(P "" "NAME;OUTPUT_NAME;ROOT" "" ${ARGN})
  set(root ${PROJECT_SOURCE_DIR}/${P_ROOT})
  set(out ${PROJECT_BINARY_DIR}/${P_ROOT})
  file(GLOB_RECURSE protos CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*.proto)
  list(SORT protos)
  set(generated "")
  foreach(rel IN LISTS protos)
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outputs ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    set(plugin_args "")
    file(STRINGS ${root}/${rel} services REGEX "^[ \t]*service[ \t]")
    if(services)
      list(APPEND outputs ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
      set(plugin_args --grpc_out=${out} --plugin=protoc-gen-grpc=${QUARN_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND protobuf::protoc -I ${root} --cpp_out=${out} ${plugin_args} ${root}/${rel}
      DEPENDS ${root}/${rel} protobuf::protoc
      COMMENT "Generating ${rel}"
      VERBATIM)
    list(APPEND generated ${outputs})
  endforeach()
  list(FILTER generated INCLUDE REGEX "\\.cc$")

  add_library(${P_NAME} SHARED ${generated})
  set_target_properties(${P_NAME} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME})
  # Generated code is not ours to warn about.
  target_compile_options(${P_NAME} PRIVATE -w)
  target_include_directories(${P_NAME} SYSTEM PUBLIC ${out})
  target_link_libraries(${P_NAME} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
