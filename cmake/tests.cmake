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
# A 64-bit build runs its tests in a 64-bit prefix of its own (./run makes
# it): the win32 prefix is a 32-bit one.
set(ORVAN_WINE_ENV "WINEDEBUG=-all")
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ORVAN_WINEPREFIX64 ${CMAKE_SOURCE_DIR}/build/wineprefix64 CACHE PATH "The win64 tests' wine prefix")
  string(APPEND ORVAN_WINE_ENV ";WINEPREFIX=${ORVAN_WINEPREFIX64}")
endif()
set(ORVAN_TEST_ENV "${ORVAN_WINE_ENV};WINEDLLOVERRIDES=mscoree,mshtml=;ORVAN_PROXY_CONFIG=${ORVAN_TEST_PROXY_CONFIG}")

# The same test once more under the public TWAINDSM source manager, in a
# wine prefix of its own (the proxy loads TWAINDSM.dll from the system
# folder when it is there, which would change the other tests' manager).
# The test installs the TWAINDSM.dll that ORVAN_TWAINDSM names at test time,
# and skips, saying so, without it.
set(ORVAN_TWAINDSM_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-twaindsm)
function(orvan_twaindsm_run test target)
  # A 32-bit TWAINDSM.dll: the 32-bit build only.
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    return()
  endif()
  add_test(NAME ${test}.twaindsm COMMAND ${target})
  set_tests_properties(${test}.twaindsm PROPERTIES TIMEOUT 600 ENVIRONMENT
                       "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=\\;sane.ds=n;ORVAN_PROXY_CONFIG=${ORVAN_TEST_PROXY_CONFIG};WINEPREFIX=${ORVAN_TWAINDSM_PREFIX};ORVAN_TEST_DSM=twaindsm")
endfunction()

# The TWAIN Working Group's sample source (ORVAN_TWAIN_SAMPLE_DS32, built
# for 32-bit Windows outside the project) under wine's own manager, in a
# prefix of its own that is made only when the sample is given; under
# TWAINDSM the .twaindsm run takes it.
set(ORVAN_SAMPLE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-sample)
function(orvan_sample_source_run test target)
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4 OR NOT test STREQUAL "integration.test_dsm_scans_win32")
    return()
  endif()
  add_test(NAME ${test}.sample COMMAND bash ${CMAKE_SOURCE_DIR}/tests/dsm/sample_source_run.sh
           $<TARGET_FILE:${target}> ${ORVAN_SAMPLE_PREFIX})
  set_tests_properties(${test}.sample PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT
                       "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=\\;sane.ds=n\\;gphoto2.ds=n;ORVAN_PROXY_CONFIG=${ORVAN_TEST_PROXY_CONFIG}")
endfunction()

function(orvan_test_dir kind libs)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${kind}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${kind}/support/*.cpp
       ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    # test_*_win32.cpp: what only a Windows build has to test.
    if(name MATCHES "_win32$" AND NOT WIN32)
      continue()
    endif()
    set(target ${kind}_${name})
    add_executable(${target} ${src} ${support})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # Beside the tests' build of the proxy and a copy of the driver; what
    # reads the shipped files back (packaging) stays beside them in bin/.
    if(NOT kind STREQUAL "packaging")
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVAN_TEST_BIN})
      add_dependencies(${target} QelTwnPa-test orvan-test-copy)
    endif()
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
      add_dependencies(${target} sane_cycle sane_hostile)
    endif()
    if(kind STREQUAL "integration")
      add_dependencies(${target} orvan)
    endif()
    # Scans through the installed source manager: the test data source is
    # installed as sane.ds, which wine must take from the file.
    if(name MATCHES "^test_dsm_" AND TARGET orvan_test_source)
      add_dependencies(${target} orvan_test_source orvan_test_source2)
      set_tests_properties(${kind}.${name} PROPERTIES ENVIRONMENT
                           "${ORVAN_WINE_ENV};WINEDLLOVERRIDES=mscoree,mshtml=\\;sane.ds=n;ORVAN_PROXY_CONFIG=${ORVAN_TEST_PROXY_CONFIG}")
      if(kind STREQUAL "integration")
        orvan_twaindsm_run(${kind}.${name} ${target})
        orvan_sample_source_run(${kind}.${name} ${target})
      endif()
    endif()
    if(kind STREQUAL "packaging" AND TARGET QelTwnPa)
      add_dependencies(${target} QelTwnPa)
    endif()
  endforeach()
endfunction()

# The child process that the pipe channel tests start.
add_executable(pipe_peer ${CMAKE_SOURCE_DIR}/tests/unit/pipe_peer/pipe_peer.cpp)
target_include_directories(pipe_peer PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(pipe_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVAN_TEST_BIN})
target_link_libraries(pipe_peer PRIVATE orvan_pipe)
orvan_version_info(pipe_peer "orvan test pipe peer")

# A child process that lives one SANE scan, for the stress test of the
# proxy's end.
if(NOT WIN32)
  add_executable(sane_cycle ${CMAKE_SOURCE_DIR}/tests/unit/sane_cycle/sane_cycle.cpp
                 ${CMAKE_SOURCE_DIR}/tests/unit/support/libsane_leaks.cpp)
  target_include_directories(sane_cycle PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sane_cycle PRIVATE orvan_proxy_core)
  set_target_properties(sane_cycle PROPERTIES ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${ORVAN_TEST_BIN})
  # A libsane that misbehaves, for the SANE layer's hostile cases.
  add_library(sane_hostile SHARED ${CMAKE_SOURCE_DIR}/tests/unit/sane_hostile/hostile_sane.cpp)
  target_include_directories(sane_hostile SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/sane-include)
  set_target_properties(sane_hostile PROPERTIES OUTPUT_NAME sane-hostile LIBRARY_OUTPUT_DIRECTORY ${ORVAN_TEST_BIN})
endif()

# The test data source of the source-manager tests (below) and of the scans
# through it (integration).
if(WIN32)
  add_library(orvan_test_source SHARED ${CMAKE_SOURCE_DIR}/tests/dsm/test_source/test_source.cpp)
  target_include_directories(orvan_test_source PRIVATE ${SRC} ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(orvan_test_source PRIVATE -Wl,--kill-at)
  set_target_properties(orvan_test_source PROPERTIES PREFIX "" OUTPUT_NAME orvan_test_source RUNTIME_OUTPUT_DIRECTORY
                                                     ${ORVAN_TEST_BIN})
  target_link_libraries(orvan_test_source PRIVATE user32 gdi32)
  # The same source as a TWAIN 2 one, for the runs under TWAINDSM.
  add_library(orvan_test_source2 SHARED ${CMAKE_SOURCE_DIR}/tests/dsm/test_source/test_source.cpp)
  target_include_directories(orvan_test_source2 PRIVATE ${SRC} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(orvan_test_source2 PRIVATE ORVAN_TEST_SOURCE_DS2)
  target_link_options(orvan_test_source2 PRIVATE -Wl,--kill-at)
  set_target_properties(orvan_test_source2 PROPERTIES PREFIX "" OUTPUT_NAME orvan_test_source2 RUNTIME_OUTPUT_DIRECTORY
                                                      ${ORVAN_TEST_BIN})
  target_link_libraries(orvan_test_source2 PRIVATE user32 gdi32)
endif()

orvan_test_dir(unit "orvan_driver_testing;orvan_proxy_test_behaviours;orvan_server;orvan_rdp_core;orvan_ds_core")
orvan_test_dir(integration "orvan_hostsim;orvan_ds_core")
# The allocation-failure sweep: the driver linked in with its test hooks,
# loaded through Load from this program, each run in a forked child.
if(NOT WIN32)
  orvan_test_dir(sweep "orvan_driver_testing;orvan_hostsim")
endif()

# The source-manager tests run only where a TWAIN source manager can: win32
# under wine. Their data source is a DLL of our own, which the tests install
# into the prefix's TWAIN folder as sane.ds; wine's source manager looks for
# that name. sane.ds=n makes wine take the file even where it has a builtin
# of that name.
if(WIN32)
  file(GLOB dsm_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/dsm/test_*.cpp)
  foreach(src ${dsm_tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(dsm_${name} ${src} ${CMAKE_SOURCE_DIR}/tests/dsm/host_window_win32.cpp)
    target_include_directories(dsm_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    set_target_properties(dsm_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVAN_TEST_BIN})
    target_link_libraries(dsm_${name} PRIVATE orvan_proxy_core GTest::gtest_main)
    add_dependencies(dsm_${name} orvan_test_source orvan_test_source2)
    add_test(NAME dsm.${name} COMMAND dsm_${name})
    set_tests_properties(dsm.${name} PROPERTIES TIMEOUT 600 ENVIRONMENT
                         "${ORVAN_WINE_ENV};WINEDLLOVERRIDES=mscoree,mshtml=\\;sane.ds=n")
    orvan_twaindsm_run(dsm.${name} dsm_${name})
  endforeach()
  target_link_libraries(dsm_test_source_manager PRIVATE user32 gdi32)
  # The source's dialog pressed for real: a display of its own (Xvfb) and
  # xdotool, under wine's manager; skipped (77) without them.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The host's window in a process of its own, for the runs through the
  # simulator (the client's window is never the proxy's).
  add_executable(dsm_host_window ${CMAKE_SOURCE_DIR}/tests/dsm/host_window_process_win32.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/dsm/host_window_win32.cpp)
  target_include_directories(dsm_host_window PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(dsm_host_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVAN_TEST_BIN})
  target_link_libraries(dsm_host_window PRIVATE orvan_proxy_core GTest::gtest user32 gdi32)
  add_dependencies(dsm_test_source_manager dsm_host_window)
  add_test(NAME dsm.test_source_dialog COMMAND bash ${CMAKE_SOURCE_DIR}/tests/dsm/dialog_test.sh
                                               $<TARGET_FILE:dsm_test_source_manager> $<TARGET_FILE:orvan-sim>
                                               $<TARGET_FILE:dsm_host_window>)
  # Alone: a dialog that must appear within a bound is the first thing to
  # miss it while fifteen wine programs start beside it.
  set_tests_properties(dsm.test_source_dialog PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL ON ENVIRONMENT
                       "${ORVAN_WINE_ENV};WINEDLLOVERRIDES=mscoree,mshtml=\\;sane.ds=n")
  endif()
endif()

# The data source's tests run under wine with the tests' wtsapi32.dll, which
# carries the channel to orvan-sim --bridge. They live in a folder of their
# own, so that the override (wtsapi32=n, given only to them) finds that DLL
# beside them and nothing else of the build ever loads it.
if(WIN32)
  set(DS_TEST_BIN ${CMAKE_BINARY_DIR}/ds-tests)
  add_library(ds_test_wtsapi32 SHARED ${CMAKE_SOURCE_DIR}/tests/ds/wtsapi32/wtsapi32.cpp)
  set_target_properties(ds_test_wtsapi32 PROPERTIES PREFIX "" OUTPUT_NAME wtsapi32
                        RUNTIME_OUTPUT_DIRECTORY ${DS_TEST_BIN})
  target_link_options(ds_test_wtsapi32 PRIVATE -Wl,--kill-at)
  target_link_libraries(ds_test_wtsapi32 PRIVATE ws2_32)
  # wine's source manager loads only c:\windows\twain_32\sane.ds and
  # gphoto2.ds: the tests install orvan.ds as gphoto2.ds (with gphoto2.ds=n)
  # in a prefix of their own, so that the source-manager tests keep wine's.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ORVAN_DS_WINEPREFIX ${CMAKE_SOURCE_DIR}/build/wineprefix64-ds CACHE PATH "The win64 data-source tests' prefix")
  else()
    set(ORVAN_DS_WINEPREFIX ${CMAKE_SOURCE_DIR}/build/wineprefix-ds CACHE PATH "The win32 data-source tests' prefix")
  endif()
  add_custom_target(orvan_ds_for_wine
                    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:orvan_ds> ${DS_TEST_BIN}/gphoto2.ds
                    DEPENDS orvan_ds)
  file(GLOB ds_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/ds/test_*.cpp)
  foreach(src ${ds_tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(ds_${name} ${src})
    set_target_properties(ds_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DS_TEST_BIN})
    target_include_directories(ds_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/ds)
    target_link_libraries(ds_${name} PRIVATE orvan_hostsim orvan_ds_core wtsapi32 GTest::gtest_main)
    add_dependencies(ds_${name} ds_test_wtsapi32 orvan_ds_for_wine orvan orvan-sim QelTwnPa)
    add_test(NAME ds.${name} COMMAND ds_${name})
    set_tests_properties(ds.${name} PROPERTIES TIMEOUT 600 ENVIRONMENT
                         "WINEDEBUG=-all;WINEPREFIX=${ORVAN_DS_WINEPREFIX};WINEDLLOVERRIDES=mscoree,mshtml=\\;wtsapi32,gphoto2.ds=n;ORVAN_PROXY_CONFIG=${ORVAN_TEST_PROXY_CONFIG}")
  endforeach()
  # The case that drives orvan.ds's own dialog, with a display of its own.
  add_test(NAME ds.test_source_choice COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ds/with_display.sh
                                              $<TARGET_FILE:ds_test_data_source_win32>
                                              --gtest_filter=TwoClientSources.*)
  set_tests_properties(ds.test_source_choice PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL ON ENVIRONMENT
                       "WINEDEBUG=-all;WINEPREFIX=${ORVAN_DS_WINEPREFIX};WINEDLLOVERRIDES=mscoree,mshtml=\\;wtsapi32,gphoto2.ds=n;ORVAN_PROXY_CONFIG=${ORVAN_TEST_PROXY_CONFIG}")
  # The server-app demo's application (./run demo --server-app).
  add_executable(orvan-scan-app ${CMAKE_SOURCE_DIR}/tests/ds/scan_app/scan_app.cpp)
  set_target_properties(orvan-scan-app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DS_TEST_BIN})
  target_include_directories(orvan-scan-app PRIVATE ${CMAKE_SOURCE_DIR}/tests/ds)
  target_link_libraries(orvan-scan-app PRIVATE orvan_pages orvan_platform)
  add_dependencies(orvan-scan-app ds_test_wtsapi32 orvan_ds_for_wine orvan orvan-sim QelTwnPa)
endif()

# What is shipped, read back: versions, archives.
set(ORVAN_PACKAGING_LIBS orvan_hostsim orvan_version)
if(WIN32)
  list(APPEND ORVAN_PACKAGING_LIBS version)
endif()
orvan_test_dir(packaging "${ORVAN_PACKAGING_LIBS}")
add_dependencies(packaging_test_version_info orvan orvan-sim)
add_dependencies(packaging_test_trace_schema orvan_trace_schema)
add_dependencies(packaging_test_trace_capture orvan orvan-sim orvan-trace)
include(cmake/rdp_tests.cmake)

# The installed plug-in loaded as Remote Desktop Connection finds it, through
# the client stand-in; tests/packaging/test_windows_installers.sh runs it in
# a prefix the client installer has just installed into.
if(WIN32)
  add_executable(installed_plugin_session ${CMAKE_SOURCE_DIR}/tests/packaging/installed_plugin/installed_plugin_session.cpp
                 ${CMAKE_SOURCE_DIR}/tests/rdp/stand_in/client_stand_in.cpp)
  target_include_directories(installed_plugin_session PRIVATE ${CMAKE_SOURCE_DIR}/tests/rdp/stand_in)
  target_link_libraries(installed_plugin_session PRIVATE orvan_hostsim)
  orvan_version_info(installed_plugin_session "orvan test: the installed plug-in")
  # A scan through an installed orvan.ds; it runs with the data-source tests'
  # wtsapi32.dll copied beside it, not in their folder (whose gphoto2.ds is
  # the build's copy of the source).
  add_executable(installed_source_scan ${CMAKE_SOURCE_DIR}/tests/packaging/installed_source/installed_source_scan.cpp)
  target_include_directories(installed_source_scan PRIVATE ${CMAKE_SOURCE_DIR}/tests/ds)
  target_link_libraries(installed_source_scan PRIVATE orvan_pages orvan_twain user32)
  add_dependencies(installed_source_scan ds_test_wtsapi32)
  orvan_version_info(installed_source_scan "orvan test: the installed data source")
endif()
