# The Linux packages: a .deb for `apt install ./deze-demo_*.deb`, and the same tree as a
# .tar.gz. Included from cmake/install.cmake, which sets the install rules.
#   cmake --build build --target package      (or: cd build && cpack)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME ${DEZE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "DEZE Demo")
set(CPACK_PACKAGE_CONTACT "${DEZE_PACKAGE_MAINTAINER}")
# Each .deb's description starts with its own synopsis (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION):
# a CPACK_PACKAGE_DESCRIPTION_SUMMARY would be put before every one of them.
set(DEZE_PACKAGE_SUMMARY "control a DEZE-77 tunable laser source over a serial line")
set(CPACK_PACKAGE_DESCRIPTION
"A window (deze) and a command-line client (dezectl) that set and step the
wavelength of a DEZE-77 tunable laser source, read wavelength and power, switch
the laser, run continuous and stepped sweeps, read the unit's identity and
state, scan the power reference and install unit firmware. A simulated unit on
a pseudo-terminal (deze-sim) lets both run without hardware. Lab scripts use
the Python module deze, with a PyMeasure example.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DEZE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window draws its dialogs and banners with Liberation Sans Narrow; units on a network
# serial server (tcp://, rfc2217://): ser2net makes one of any host.
set(DEZE_DEB_RECOMMENDS "fonts-liberation, ser2net")
if(TARGET deze_python)
  # The module is built for one Python version (its file name carries the ABI).
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  string(APPEND DEZE_DEB_RECOMMENDS
         ", python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor})")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pymeasure")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${DEZE_DEB_RECOMMENDS}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
if(TARGET deze-scpi)
  # The service's options are the administrator's: kept on upgrade, asked about when both changed.
  set(defaults_dir ${DEZE_SERVICE_DEFAULTS_DIR})
  if(NOT IS_ABSOLUTE ${defaults_dir})
    set(defaults_dir /usr/${defaults_dir})
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/deb/conffiles "${defaults_dir}/deze-scpi\n")
  set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/deb/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# One .deb per component: deze-demo, and deze-demo-tango when the Tango server is built. The
# .tar.gz stays one tree with everything.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME ${DEZE_PACKAGE_NAME})
set(CPACK_DEBIAN_MAIN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_MAIN_DESCRIPTION "${DEZE_PACKAGE_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
if(TARGET deze-tango)
  list(APPEND CPACK_COMPONENTS_ALL tango)
  set(CPACK_DEBIAN_TANGO_PACKAGE_NAME ${DEZE_PACKAGE_NAME}-tango)
  set(CPACK_DEBIAN_TANGO_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_TANGO_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_TANGO_DESCRIPTION
"DEZE-77 tunable laser source as a Tango device (deze-tango)
A Tango Controls device server with one device class, Deze77: each device
drives one DEZE-77 unit over a serial line or a network serial server, with
its wavelength, power, output, sweep and scan as attributes and commands and
change events pushed by the server. Runs with a Tango database or from a
property file, and as a systemd service (deze-tango@INSTANCE).")
  set(CPACK_DEBIAN_TANGO_PACKAGE_RECOMMENDS "")
  set(CPACK_DEBIAN_TANGO_PACKAGE_SUGGESTS "python3-tango, tango-db, ${DEZE_PACKAGE_NAME}")
endif()

set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
# Per generator: the .deb is installed into its staging root whole (/etc/default/deze-scpi
# too); the .tar.gz holds the tree below the prefix only, so the options file in /etc, which
# would otherwise be written to this machine's /etc, stays out of it.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-generators.cmake)
include(CPack)
