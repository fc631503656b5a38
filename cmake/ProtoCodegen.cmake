# quorvel_generate_proto(<out-var> PROTO <file> [IMPORT_ROOT <dir>] [OUT_DIR <dir>]
#                        [EXPORT_MACRO <macro>])
#
# Runs protoc and the gRPC C++ plugin on <file> at build time. The file is
# named relative to IMPORT_ROOT (default: the top source directory), which is
# also the name its descriptor is registered under; the outputs land at the
# same relative path below OUT_DIR (default: the top build directory).
# <out-var> receives the four generated sources.
function(quorvel_generate_proto out_var)
  cmake_parse_arguments(ARG "" "PROTO;IMPORT_ROOT;OUT_DIR;EXPORT_MACRO" "" ${ARGN})
  if(NOT ARG_IMPORT_ROOT)
    set(ARG_IMPORT_ROOT ${PROJECT_SOURCE_DIR})
  endif()
  get_filename_component(proto_abs ${ARG_PROTO} ABSOLUTE)
  file(RELATIVE_PATH proto_rel ${ARG_IMPORT_ROOT} ${proto_abs})
  string(REGEX REPLACE "\\.proto$" "" stem ${proto_rel})
  set(out_dir ${PROJECT_BINARY_DIR})
  if(ARG_OUT_DIR)
    set(out_dir ${ARG_OUT_DIR})
    file(MAKE_DIRECTORY ${out_dir})
  endif()
  set(outputs
    ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h
    ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
  set(cpp_out ${out_dir})
  if(ARG_EXPORT_MACRO)
    set(cpp_out "dllexport_decl=${ARG_EXPORT_MACRO}:${out_dir}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND protobuf::protoc
      --proto_path=${ARG_IMPORT_ROOT}
      --cpp_out=${cpp_out}
      --grpc_out=${out_dir}
      --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
      ${proto_abs}
    DEPENDS ${proto_abs} protobuf::protoc gRPC::grpc_cpp_plugin
    COMMENT "Generating C++ code from ${proto_rel}"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
