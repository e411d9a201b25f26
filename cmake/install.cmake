# What an integrator ships, as `cmake --install` lays it out, and the
# versioned archive of it that `cpack` (and `./run dist`) makes:
#
#   win32:  one folder: orvan.dll, QelTwnPa.exe, QelTwnPa.conf, orvan-rdp.dll
#           and orvan-rdp.conf (the plug-in for Remote Desktop Connection),
#           orvan.mof (the event schema, beside the driver), orvan-sim.exe and
#           orvan-trace.exe; doc/ with README.md and docs/.
#   Linux:  bin/ with liborvan.so, QelTwnPa.exe, QelTwnPa.conf,
#           liborvan-client.so and orvan-rdp.conf (the FreeRDP plug-in),
#           orvan-sim and orvan-trace; share/doc/orvan/ with README.md and docs/.
# The installers and the Debian package take the same files from the build
# trees (packaging/windows, packaging/debian).
#
# The driver starts the proxy from the folder of the host program's
# executable, so driver, proxy and the programs that host them share one
# folder; orvan-sim finds both beside itself, as a host would.
if(WIN32)
  set(ORVAN_INSTALL_BIN .)
  set(ORVAN_INSTALL_DOC doc)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ORVAN_DIST_TARGET win64)
  else()
    set(ORVAN_DIST_TARGET win32)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  set(ORVAN_INSTALL_BIN bin)
  set(ORVAN_INSTALL_DOC share/doc/orvan)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ORVAN_DIST_TARGET linux-x86_64)
  else()
    set(ORVAN_DIST_TARGET linux-i686)
  endif()
  set(CPACK_GENERATOR TGZ)
endif()

install(TARGETS orvan QelTwnPa orvan-rdp orvan-sim orvan-trace
        RUNTIME DESTINATION ${ORVAN_INSTALL_BIN}
        LIBRARY DESTINATION ${ORVAN_INSTALL_BIN})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/QelTwnPa.conf ${CMAKE_SOURCE_DIR}/packaging/orvan-rdp.conf
        DESTINATION ${ORVAN_INSTALL_BIN})
if(WIN32)
  install(FILES ${ORVAN_BIN}/orvan.mof DESTINATION ${ORVAN_INSTALL_BIN})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${ORVAN_INSTALL_DOC})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${ORVAN_INSTALL_DOC}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg")

set(CPACK_PACKAGE_NAME orvan)
set(CPACK_PACKAGE_VENDOR orvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME orvan-${PROJECT_VERSION}-${ORVAN_DIST_TARGET})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/dist)
include(CPack)
