# The Debian package: `cmake --build build --target package` (CPack's DEB
# generator) writes build/zelvio_<version>_<arch>.deb.
include(GNUInstallDirs)
install(TARGETS zelvio zelvio-renderer RUNTIME DESTINATION bin)
install(FILES data/zelvio.desktop DESTINATION share/applications)
install(FILES data/zelvio.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES data/zelvio-autostart.desktop DESTINATION /etc/xdg/autostart RENAME zelvio.desktop)
install(FILES data/zelvio.service DESTINATION lib/systemd/user)
# The port router (disabled unless the administrator enables its socket) and
# an example of the administrator's policy.
install(TARGETS zelvio-router RUNTIME DESTINATION lib/zelvio)
install(FILES data/zelvio-router.socket data/zelvio-router.service DESTINATION lib/systemd/system)
install(FILES data/policy.json.example DESTINATION share/doc/zelvio/examples)
# The office conversion's Basic macro (found from the program as
# ../share/zelvio/office/Convert.bas).
install(FILES data/office/Convert.bas DESTINATION share/zelvio/office)
# The user's README is the package's documentation; the developers' stays
# in the source tree.
install(FILES data/README.user.md DESTINATION share/doc/zelvio RENAME README.md)
# The web page's client library with its types, package.json and README,
# and the demo page that uses it (it imports ../zelvio.js).
install(FILES clients/js/zelvio.js clients/js/zelvio.d.ts clients/js/package.json
  clients/js/README.md DESTINATION share/zelvio/client)
install(FILES clients/js/demo/index.html clients/js/demo/sample.pdf
  DESTINATION share/zelvio/client/demo)
install(FILES packaging/copyright DESTINATION share/doc/zelvio)
# Debian wants the changelog and the manual page compressed.
set(ZELVIO_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set(ZELVIO_MANPAGE ${CMAKE_BINARY_DIR}/packaging/zelvio.1.gz)
add_custom_command(OUTPUT ${ZELVIO_CHANGELOG} ${ZELVIO_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${ZELVIO_CHANGELOG}
  COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/zelvio.1 > ${ZELVIO_MANPAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/packaging/zelvio.1)
add_custom_target(zelvio_package_docs ALL DEPENDS ${ZELVIO_CHANGELOG} ${ZELVIO_MANPAGE})
install(FILES ${ZELVIO_CHANGELOG} DESTINATION share/doc/zelvio)
install(FILES ${ZELVIO_MANPAGE} DESTINATION share/man/man1)
# Installing does not rebuild the whole tree (tests included): build the
# program first, then run cpack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zelvio developers <dev@zelvio.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local printers, serial ports and scanners for web pages")
set(CPACK_PACKAGE_DESCRIPTION
  "Zelvio is a desktop service that web pages reach over a secure WebSocket on
port 23443: they list printers, print raw commands, pictures and documents,
follow every job in the spooler, talk to serial devices and scan images.")
# The autostart entry is the administrator's to change.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time libraries from what the program links; the tools it calls.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3-tools, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, pkexec, libreoffice-writer-nogui, libreoffice-calc-nogui")
set(CPACK_STRIP_FILES ON)
include(CPack)
