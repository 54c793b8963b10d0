# The Debian package: "cpack -G DEB" in a build tree (best a release one:
# cmake --preset release && cmake --build --preset release &&
# (cd build-release && cpack -G DEB)). It holds what dist/ installs, with
# the prefix /usr; its dependencies are found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME winlodex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "WinLodex developers <winlodex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-manager server for VESTRAL real-time nodes")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "VESTRAL nodes read and write host files, list and change directories\n"
  "through this server over UDP port 4711 (PDV link protocol). The package\n"
  "holds the server as a systemd service (winlodexd), the server with its\n"
  "window (winlodex) and a node emulator for checking a set-up (lodex-node).")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, logrotate")
# The install runs with DESTDIR and the real prefix, whatever the build tree
# was configured with, so that dist/install_prefixed.cmake puts the settings
# file into /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The settings file and the logrotate snippet survive upgrades and keep the
# operator's changes.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles
  "/etc/logrotate.d/winlodex\n/etc/winlodex/winlodexd.ini\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/debian/conffiles
  ${PROJECT_SOURCE_DIR}/dist/debian/postinst
  ${PROJECT_SOURCE_DIR}/dist/debian/prerm
  ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
