# The event schema (orvan.mof) beside the driver, made from the driver's
# message-format table by a small program built for the build machine: the
# same table that the decoders use, so the two cannot drift apart.
find_program(ORVAN_BUILD_CXX NAMES g++ c++ REQUIRED)
set(ORVAN_SCHEMA_TOOL ${CMAKE_BINARY_DIR}/build-tools/make_trace_schema)
set(ORVAN_SCHEMA_SOURCES ${SRC}/tools/trace_schema/make_trace_schema.cpp ${DRV}/trace/message_formats.cpp)
add_custom_command(
  OUTPUT ${ORVAN_SCHEMA_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/build-tools
  COMMAND ${ORVAN_BUILD_CXX} -std=c++20 -O1 -I${SRC} ${ORVAN_SCHEMA_SOURCES} -o ${ORVAN_SCHEMA_TOOL}
  DEPENDS ${ORVAN_SCHEMA_SOURCES} ${DRV}/trace/message_formats.h ${DRV}/trace/guids.h ${DRV}/trace/trace_types.h
          ${DRV}/trace/core_points.h ${DRV}/trace/proxy_points.h
  COMMENT "Building make_trace_schema for the build machine"
  VERBATIM)
add_custom_command(
  OUTPUT ${ORVAN_BIN}/orvan.mof
  COMMAND ${ORVAN_SCHEMA_TOOL} ${ORVAN_BIN}/orvan.mof ${PROJECT_VERSION}
  DEPENDS ${ORVAN_SCHEMA_TOOL}
  COMMENT "Generating the event schema orvan.mof"
  VERBATIM)
add_custom_target(orvan_trace_schema ALL DEPENDS ${ORVAN_BIN}/orvan.mof)
