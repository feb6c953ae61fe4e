# The Debian package, made by CPack from the install rules (scripts/release runs it): the server
# in /usr/bin, the unit and the sysusers.d entry where systemd finds them, and the files Debian
# asks of every package. The service is installed, not enabled: it needs the package directory
# and run log of the box before it can start.
set(CFS_DEBIAN_ARCH "" CACHE STRING "Debian architecture: amd64, i386, arm64, armhf or armel")
set(CFS_PACKAGE_VERSION ${PROJECT_VERSION} CACHE STRING "Version of the package")
set(CFS_SOURCE_COMMIT "" CACHE STRING "Commit the package is built from, for its changelog")
set(CFS_PACKAGE_MAINTAINER "" CACHE STRING "Maintainer of the package: Name <address>")
foreach(required CFS_DEBIAN_ARCH CFS_PACKAGE_MAINTAINER)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

# Debian's changelog, one entry, dated from SOURCE_DATE_EPOCH when it is set (string(TIMESTAMP)
# reads it), so that two builds of one commit write the same bytes.
string(TIMESTAMP CFS_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(CFS_SOURCE_COMMIT)
  set(CFS_CHANGELOG_TEXT "Built from commit ${CFS_SOURCE_COMMIT}.")
else()
  set(CFS_CHANGELOG_TEXT "Release ${CFS_PACKAGE_VERSION}.")
endif()
set(deb_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(packaging/debian/changelog.in ${deb_dir}/changelog @ONLY)
configure_file(packaging/cloudflared-status.1 ${deb_dir}/cloudflared-status.1 COPYONLY)
# Debian compresses the changelog and manual pages; -n leaves out the file's own name and time.
foreach(file changelog cloudflared-status.1)
  execute_process(COMMAND gzip -9nf ${deb_dir}/${file} RESULT_VARIABLE gzip_failed)
  if(gzip_failed)
    message(FATAL_ERROR "gzip failed on ${deb_dir}/${file}")
  endif()
endforeach()
# The copyright file: the project's MIT licence and the licences of what the static binary holds.
install(FILES ${deb_dir}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${deb_dir}/cloudflared-status.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME cloudflared-status)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cloudflared-status)
set(CPACK_PACKAGE_VERSION ${CFS_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only status page for one Cloudflare Tunnel connector")
file(READ packaging/debian/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CFS_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CFS_DEBIAN_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Statically linked: no shared-library dependencies to compute.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Directories as Debian has them, whatever the umask of the machine that builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
