# Installs what depends on the install prefix: the settings file goes to
# /etc for the prefix /usr (as GNUInstallDirs places it) and to PREFIX/etc
# otherwise; the unit starts the daemon at its installed path with that
# settings file. DESTDIR applies as to every other file.
#
# Set by the caller: LODEX_DIST_DIR (this folder), LODEX_STAGE_DIR (scratch
# space in the build tree), LODEX_SBINDIR (relative to the prefix).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(LODEX_SYSCONFDIR "/etc")
else()
  set(LODEX_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(LODEX_SBINDIR "${CMAKE_INSTALL_PREFIX}/${LODEX_SBINDIR}")

file(INSTALL DESTINATION "${LODEX_SYSCONFDIR}/winlodex" TYPE FILE
  FILES "${LODEX_DIST_DIR}/winlodexd.ini")
file(INSTALL DESTINATION "${LODEX_SYSCONFDIR}/logrotate.d" TYPE FILE
  FILES "${LODEX_DIST_DIR}/winlodex.logrotate" RENAME winlodex)

# Two units from one text: the service with the settings file winlodexd.ini,
# and the template whose instance NAME reads NAME.ini.
set(LODEX_UNIT_NAME winlodexd)
set(LODEX_UNIT_WHAT "")
set(LODEX_UNIT_DESCRIBED "")
set(LODEX_UNIT_CONFIG "${LODEX_SYSCONFDIR}/winlodex/winlodexd.ini")
configure_file("${LODEX_DIST_DIR}/winlodexd.service.in" "${LODEX_STAGE_DIR}/winlodexd.service"
  @ONLY)
set(LODEX_UNIT_NAME "winlodexd@NAME")
set(LODEX_UNIT_WHAT ", one instance per settings file:\n# winlodexd@NAME reads ${LODEX_SYSCONFDIR}/winlodex/NAME.ini")
set(LODEX_UNIT_DESCRIBED " (%i)")
set(LODEX_UNIT_CONFIG "${LODEX_SYSCONFDIR}/winlodex/%i.ini")
configure_file("${LODEX_DIST_DIR}/winlodexd.service.in" "${LODEX_STAGE_DIR}/winlodexd@.service"
  @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  FILES "${LODEX_STAGE_DIR}/winlodexd.service" "${LODEX_STAGE_DIR}/winlodexd@.service")
