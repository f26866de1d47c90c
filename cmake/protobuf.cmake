# The telemetry message code, generated from core/storage/dashcam.proto at build time into
# ${CMAKE_BINARY_DIR}/generated/core/storage (already on zentu_lib's include path).
find_package(Protobuf REQUIRED)

set(ZENTU_PROTO_SRC ${CMAKE_SOURCE_DIR}/src/core/storage/dashcam.proto)
set(ZENTU_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/core/storage)
file(MAKE_DIRECTORY ${ZENTU_PROTO_OUT})
add_custom_command(
  OUTPUT ${ZENTU_PROTO_OUT}/dashcam.pb.cc ${ZENTU_PROTO_OUT}/dashcam.pb.h
  COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR}/src/core/storage --cpp_out=${ZENTU_PROTO_OUT}
          ${ZENTU_PROTO_SRC}
  DEPENDS ${ZENTU_PROTO_SRC} protobuf::protoc
  COMMENT "Generating the telemetry message code from dashcam.proto"
  VERBATIM)

target_sources(zentu_lib PRIVATE ${ZENTU_PROTO_OUT}/dashcam.pb.cc ${ZENTU_PROTO_OUT}/dashcam.pb.h)
# Generated code is not held to our warning set.
set_source_files_properties(${ZENTU_PROTO_OUT}/dashcam.pb.cc PROPERTIES COMPILE_OPTIONS "-Wno-error")
target_link_libraries(zentu_lib PUBLIC protobuf::libprotobuf)
