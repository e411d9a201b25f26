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
                 ${CMAKE_SOURCE_DIR}/tests/rdp/server/rdp_peer.cpp
                 ${CMAKE_SOURCE_DIR}/tests/rdp/server/bridge_relay.cpp)
  target_include_directories(orvan-rdp-test-server PRIVATE ${CMAKE_SOURCE_DIR}/tests/rdp/server)
  target_link_libraries(orvan-rdp-test-server PRIVATE orvan_hostsim PkgConfig::FREERDP_SERVER)
  # FreeRDP's headers are C: some of their declarations warn in C++.
  target_compile_options(orvan-rdp-test-server PRIVATE -Wno-missing-field-initializers -Wno-unused-parameter)
  set_target_properties(orvan-rdp-test-server PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(orvan-rdp-test-server orvan orvan-rdp QelTwnPa)
  add_test(NAME rdp.freerdp_sessions
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rdp/freerdp_sessions.sh ${ORVAN_BIN} ${CMAKE_BINARY_DIR}/rdp-test)
  set_tests_properties(rdp.freerdp_sessions PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${ORVAN_TEST_ENV}")
  # The bench's ideal: a plain plug-in on the same channel (liborvanideal-client.so).
  add_library(orvan-rdp-ideal SHARED ${CMAKE_SOURCE_DIR}/tests/bench/rdp_ideal/ideal_plugin.cpp)
  target_include_directories(orvan-rdp-ideal PRIVATE ${SRC})
  set_target_properties(orvan-rdp-ideal PROPERTIES OUTPUT_NAME orvanideal-client)
  add_dependencies(orvan-rdp-test-server orvan-rdp-ideal)
  # The whole chain's check of a page an application saved: scanimage's page
  # for the same scan (tests/rdp/chain_app/).
  add_executable(orvan-saved-page-check ${CMAKE_SOURCE_DIR}/tests/rdp/chain_app/saved_page_check.cpp)
  target_link_libraries(orvan-saved-page-check PRIVATE orvan_hostsim)
  add_dependencies(orvan-rdp-test-server orvan-saved-page-check)
else()
  message(STATUS "FreeRDP 2's server library not found: no tests over a real RDP connection")
endif()

# The plug-in inside a stand-in for the client's side of the interface, on
# every target (the DLL for Remote Desktop Connection under wine).
add_executable(rdp_test_plugin_stand_in ${CMAKE_SOURCE_DIR}/tests/rdp/stand_in/test_plugin_stand_in.cpp
               ${CMAKE_SOURCE_DIR}/tests/rdp/stand_in/client_stand_in.cpp)
target_include_directories(rdp_test_plugin_stand_in PRIVATE ${CMAKE_SOURCE_DIR}/tests/rdp/stand_in)
target_link_libraries(rdp_test_plugin_stand_in PRIVATE orvan_hostsim GTest::gtest_main)
if(NOT WIN32)
  set_target_properties(rdp_test_plugin_stand_in PROPERTIES ENABLE_EXPORTS ON)
endif()
add_dependencies(rdp_test_plugin_stand_in orvan orvan-rdp QelTwnPa)
add_test(NAME rdp.plugin_stand_in COMMAND rdp_test_plugin_stand_in)
set_tests_properties(rdp.plugin_stand_in PROPERTIES TIMEOUT 600 ENVIRONMENT "${ORVAN_TEST_ENV}")

# The whole chain's application for the client's SANE pages, beside the data
# source's tests (their wtsapi32.dll and orvan.ds).
if(WIN32)
  add_executable(orvan-chain-scan-app ${CMAKE_SOURCE_DIR}/tests/rdp/chain_app/chain_scan_app.cpp)
  set_target_properties(orvan-chain-scan-app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DS_TEST_BIN})
  target_include_directories(orvan-chain-scan-app PRIVATE ${CMAKE_SOURCE_DIR}/tests/ds)
  target_link_libraries(orvan-chain-scan-app PRIVATE orvan_pages orvan_platform)
  add_dependencies(orvan-chain-scan-app ds_test_wtsapi32 orvan_ds_for_wine)
endif()
