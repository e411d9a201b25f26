# Tests over a real RDP connection: the tests' RDP server on FreeRDP's server
# library, and FreeRDP's own xfreerdp with the plug-in (tests/rdp/). Built
# where Debian's FreeRDP 2 is, for x86-64 without sanitizers: xfreerdp loads
# the plug-in, and an instrumented one would need the sanitizer's runtime
# preloaded into it.
string(FIND "${CMAKE_CXX_FLAGS}" "sanitize" ORVAN_SANITIZED)
if(NOT WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND ORVAN_SANITIZED EQUAL -1)
  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(FREERDP_SERVER IMPORTED_TARGET freerdp-server2 freerdp2 winpr2)
  endif()
endif()
if(FREERDP_SERVER_FOUND)
  add_executable(orvan-rdp-test-server ${CMAKE_SOURCE_DIR}/tests/rdp/server/main.cpp
                 ${CMAKE_SOURCE_DIR}/tests/rdp/server/rdp_peer.cpp)
  target_include_directories(orvan-rdp-test-server PRIVATE ${CMAKE_SOURCE_DIR}/tests/rdp/server)
  target_link_libraries(orvan-rdp-test-server PRIVATE orvan_hostsim PkgConfig::FREERDP_SERVER)
  # FreeRDP's headers are C: some of their declarations warn in C++.
  target_compile_options(orvan-rdp-test-server PRIVATE -Wno-missing-field-initializers -Wno-unused-parameter)
  set_target_properties(orvan-rdp-test-server PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(orvan-rdp-test-server orvan orvan-rdp QelTwnPa)
  add_test(NAME rdp.freerdp_sessions
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rdp/freerdp_sessions.sh ${ORVAN_BIN} ${CMAKE_BINARY_DIR}/rdp-test)
  set_tests_properties(rdp.freerdp_sessions PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${ORVAN_TEST_ENV}")
else()
  message(STATUS "FreeRDP 2's server library not found: no tests over a real RDP connection")
endif()
