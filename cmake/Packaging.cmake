# Installation layout and the Debian package "tessaly" (CPack, DEB generator): scripts/package.
# Included from the top CMakeLists before the folders, so that their install rules see the layout.

# The package installs under /usr; a plain "cmake --install" uses the same layout unless a prefix
# is given, so that the paths written into the unit and the activation file hold for both.
# A build folder configured before the layout existed holds CMake's default /usr/local and a DOCDIR
# after the project's name: both are taken over once, a prefix given by hand later stays.
if(NOT TESSALY_INSTALL_LAYOUT)
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
  endif()
  set(CMAKE_INSTALL_DOCDIR share/doc/tessaly CACHE PATH "Documentation (DOCDIR)" FORCE)
  set(TESSALY_INSTALL_LAYOUT ON CACHE INTERNAL "The install layout of Tessaly is set")
endif()
include(GNUInstallDirs)

# The server's state (registry database) and trace, fixed by the unit's StateDirectory= and
# LogsDirectory=.
set(TESSALY_STATE_DIR /var/lib/tessaly)
set(TESSALY_LOG_DIR /var/log/tessaly)

# The trace library is the programs' own: it lives beside them, not among the system's libraries.
set(TESSALY_INSTALL_PRIVATE_LIBDIR lib/tessaly)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${TESSALY_INSTALL_PRIVATE_LIBDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessaly maintainers <tessaly@localhost>" CACHE STRING "Maintainer of the package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OPC Data Access and Alarms and Events server for Koyo PLCs")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessaly polls Koyo PLCs over serial lines (DirectNET and K-sequence), keeps a cache of every value with quality and time stamps, and serves them to OPC clients over the D-Bus system bus. With the configuration chooser TessalyAdmin, the command-line client, the configuration checker, the registry tool, koyo-probe and the PLC simulator plcsim.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_NAME tessaly)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# The system bus and its launcher; useradd and usermod for the user tessaly.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/prerm
    ${CMAKE_BINARY_DIR}/packaging/postrm ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)

add_subdirectory(${CMAKE_SOURCE_DIR}/packaging ${CMAKE_BINARY_DIR}/packaging)
