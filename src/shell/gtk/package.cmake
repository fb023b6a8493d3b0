# The Debian package (cpack -G DEB): what `cmake --install` puts in place, under /usr, with the
# dependencies computed from the executable's libraries plus the tools it starts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamsel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Tamsel developers")
set(CPACK_PACKAGE_VENDOR "The Tamsel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for SFTP, FTP and FTPS servers")
set(CPACK_PACKAGE_DESCRIPTION "Tamsel opens servers in tabs beside the local files and moves files\n\
between them through a transfer queue with pause, resume and live progress.\n\
Saved passwords live in the system keyring.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens local files; a Secret Service keyring keeps saved passwords.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
# Debian's directories are root's and 0755; the package must not claim other modes for them.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
