# cmake --install: the server, its README, packaging notes and manual page, and a systemd unit with a sysusers.d
# entry for its user. A hand install gets the unit as an example beside the README; the Debian
# package puts both where systemd looks for them (and leaves the service for the administrator
# to enable).
include(GNUInstallDirs)

configure_file(packaging/cloudflared-status.service.in cloudflared-status.service @ONLY)
install(TARGETS cloudflared-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/packaging.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME PACKAGING.md)
if(CFS_DEBIAN_PACKAGE)
  # Not CMAKE_INSTALL_LIBDIR: systemd looks in <prefix>/lib whatever the multiarch directory.
  install(FILES ${PROJECT_BINARY_DIR}/cloudflared-status.service DESTINATION lib/systemd/system)
  install(FILES packaging/cloudflared-status.sysusers.conf
    DESTINATION lib/sysusers.d RENAME cloudflared-status.conf)
else()
  # The Debian package carries the licence in its copyright file instead.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_BINARY_DIR}/cloudflared-status.service
    packaging/cloudflared-status.sysusers.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # The package installs its manual page compressed.
  install(FILES packaging/cloudflared-status.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
