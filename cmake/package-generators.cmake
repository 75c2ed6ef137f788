# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE in cmake/package-deb.cmake).
# Installed below a staging root (DESTDIR), so that the one absolute path, the service's
# options file in /etc, lands in the package, never in this machine's /etc.
set(CPACK_SET_DESTDIR ON)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_PREFIX /usr)
else()
  set(CPACK_INSTALL_PREFIX /)
endif()
