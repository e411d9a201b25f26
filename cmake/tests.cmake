# GoogleTest from Debian's sources, built for each target; one CTest entry
# per test program (a wine start per test case would be slow).
enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The proxies of the tests serve the virtual scanner: their settings turn it
# on (a product's proxy has it off). Tests of other back-ends name their own
# settings file.
set(ORVAN_TEST_PROXY_CONFIG ${CMAKE_BINARY_DIR}/test-proxy.conf)
file(WRITE ${ORVAN_TEST_PROXY_CONFIG} "# Written by the build for the tests.\nsources = virtual\n")
set(ORVAN_TEST_ENV "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;ORVAN_PROXY_CONFIG=${ORVAN_TEST_PROXY_CONFIG}")

function(orvan_test_dir kind libs)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${kind}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${kind}/support/*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${kind}_${name})
    add_executable(${target} ${src} ${support})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${libs} GTest::gtest_main)
    if(NOT WIN32)
      set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
    endif()
    orvan_version_info(${target} "orvan test ${kind}.${name}")
    add_test(NAME ${kind}.${name} COMMAND ${target})
    set_tests_properties(${kind}.${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${ORVAN_TEST_ENV}")
    if(name MATCHES "^test_pipe_")
      add_dependencies(${target} pipe_peer)
    endif()
    if(name MATCHES "^test_sane_" AND TARGET sane_cycle)
      add_dependencies(${target} sane_cycle)
    endif()
    if(kind STREQUAL "integration")
      add_dependencies(${target} orvan)
    endif()
    if(TARGET QelTwnPa)
      add_dependencies(${target} QelTwnPa)
    endif()
  endforeach()
endfunction()

# The child process that the pipe channel tests start.
add_executable(pipe_peer ${CMAKE_SOURCE_DIR}/tests/unit/pipe_peer/pipe_peer.cpp)
target_include_directories(pipe_peer PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(pipe_peer PRIVATE orvan_pipe)
orvan_version_info(pipe_peer "orvan test pipe peer")

# A child process that lives one SANE scan, for the stress test of the
# proxy's end.
if(NOT WIN32)
  add_executable(sane_cycle ${CMAKE_SOURCE_DIR}/tests/unit/sane_cycle/sane_cycle.cpp
                 ${CMAKE_SOURCE_DIR}/tests/unit/support/libsane_leaks.cpp)
  target_include_directories(sane_cycle PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sane_cycle PRIVATE orvan_proxy_core)
  set_target_properties(sane_cycle PROPERTIES ENABLE_EXPORTS ON)
endif()

orvan_test_dir(unit "orvan_driver_testing;orvan_proxy_core")
orvan_test_dir(integration "orvan_hostsim")
# What is shipped, read back: versions, archives.
set(ORVAN_PACKAGING_LIBS orvan_hostsim orvan_version)
if(WIN32)
  list(APPEND ORVAN_PACKAGING_LIBS version)
endif()
orvan_test_dir(packaging "${ORVAN_PACKAGING_LIBS}")
foreach(t packaging_test_version_info)
  add_dependencies(${t} orvan orvan-sim)
endforeach()
