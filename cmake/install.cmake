# `cmake --install` for Linux: the programs, the desktop entry, icons and AppStream
# metainfo, the manual pages (scdoc sources in packaging/man, made at build time), bash
# completion and the package's documents. The .deb and .tar.gz: cmake/package-deb.cmake.
# The files themselves live in packaging/; targets are referred to by name only.
include(GNUInstallDirs)
# Two components, two .deb packages: everything but the Tango server is "main" (deze-demo);
# deze-tango, its manual page and service are "tango" (deze-demo-tango), so that the main
# package does not pull in cppTango, omniORB and ZeroMQ.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME main)
set(DEZE_PACKAGE_NAME deze-demo)
set(DEZE_APP_ID org.dezedemo.Deze)
set(DEZE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(DEZE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DEZE_PACKAGE_NAME})
set(DEZE_PACKAGE_MAINTAINER "DEZE Demo maintainers <maintainers@deze-demo.example>"
    CACHE STRING "Maintainer of the packages (the .deb, its changelog)")

foreach(program deze dezectl deze-sim deze-scpi)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages and the changelog go in compressed the way Debian wants them (gzip -9n).
find_program(DEZE_SCDOC scdoc)
find_program(DEZE_GZIP gzip)
set(DEZE_PACKAGING_OUTPUTS)
if(DEZE_SCDOC AND DEZE_GZIP)
  set(pages deze.1 dezectl.1 deze-sim.1 deze-scpi.1)
  if(TARGET deze-tango)
    list(APPEND pages deze-tango.1)
  endif()
  foreach(page ${pages})
    set(component main)
    if(page STREQUAL "deze-tango.1")
      set(component tango)
    endif()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND sh -c "'${DEZE_SCDOC}' < '${DEZE_PACKAGING_DIR}/man/${page}.scd' | '${DEZE_GZIP}' -9n > '${out}'"
      DEPENDS ${DEZE_PACKAGING_DIR}/man/${page}.scd
      COMMENT "Manual page ${page}" VERBATIM)
    list(APPEND DEZE_PACKAGING_OUTPUTS ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
else()
  message(WARNING "scdoc or gzip not found: the manual pages are not built (scripts/install-deps.sh)")
endif()

if(DEZE_GZIP)
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
  configure_file(${DEZE_PACKAGING_DIR}/changelog.in ${changelog} @ONLY)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${DEZE_GZIP} -9nkf ${changelog}
    DEPENDS ${changelog} VERBATIM)
  list(APPEND DEZE_PACKAGING_OUTPUTS ${changelog}.gz)
  install(FILES ${changelog}.gz DESTINATION ${DEZE_DOC_DIR})
  if(TARGET deze-tango)
    install(FILES ${changelog}.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DEZE_PACKAGE_NAME}-tango COMPONENT tango)
  endif()
endif()

# The window's menu entry, metainfo and icon: a scalable SVG and PNGs made from it.
if(TARGET deze)
  install(FILES ${DEZE_PACKAGING_DIR}/${DEZE_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES ${DEZE_PACKAGING_DIR}/${DEZE_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
  set(svg ${DEZE_PACKAGING_DIR}/icons/${DEZE_APP_ID}.svg)
  install(FILES ${svg} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
  find_program(DEZE_RSVG_CONVERT rsvg-convert)
  if(DEZE_RSVG_CONVERT)
    foreach(size 16 32 48 64 128 256)
      set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}/${DEZE_APP_ID}.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}
        COMMAND ${DEZE_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg}
        DEPENDS ${svg} VERBATIM)
      list(APPEND DEZE_PACKAGING_OUTPUTS ${png})
      install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
  else()
    message(WARNING "rsvg-convert not found: only the scalable icon is installed")
  endif()
endif()

add_custom_target(deze_packaging_files ALL DEPENDS ${DEZE_PACKAGING_OUTPUTS})

if(TARGET dezectl)
  install(FILES ${DEZE_PACKAGING_DIR}/completion/dezectl
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endif()
# deze-scpi as a system service: the unit (installed, not enabled) and the options it reads,
# a configuration file of the package (/etc/default/deze-scpi, whatever the prefix; a
# relative folder puts it below the prefix).
set(DEZE_SERVICE_DEFAULTS_DIR /etc/default CACHE STRING "Folder of deze-scpi's service options")
if(TARGET deze-scpi)
  install(FILES ${DEZE_PACKAGING_DIR}/deze-scpi.service DESTINATION lib/systemd/system)
  install(FILES ${DEZE_PACKAGING_DIR}/deze-scpi.default DESTINATION ${DEZE_SERVICE_DEFAULTS_DIR}
          RENAME deze-scpi)
endif()

install(FILES ${DEZE_PACKAGING_DIR}/copyright ${PROJECT_SOURCE_DIR}/docs/serial-access.md
        DESTINATION ${DEZE_DOC_DIR})

# deze-tango and its service template (installed, not enabled).
if(TARGET deze-tango)
  install(TARGETS deze-tango RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tango)
  install(FILES ${DEZE_PACKAGING_DIR}/deze-tango@.service DESTINATION lib/systemd/system
          COMPONENT tango)
  install(FILES ${DEZE_PACKAGING_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DEZE_PACKAGE_NAME}-tango COMPONENT tango)
endif()

# The Python package (the compiled part, __init__.py, type stubs, py.typed), where the
# interpreter it was built for finds
# packaged modules: Debian's /usr/lib/python3/dist-packages (PYTHONPATH=PREFIX/lib/python3/
# dist-packages for another prefix), else the interpreter's own platform folder. The
# PyMeasure example goes with the documents.
if(TARGET deze_python)
  if(EXISTS /usr/lib/python3/dist-packages)
    set(python_dir lib/python3/dist-packages)
  else()
    execute_process(
      COMMAND ${Python3_EXECUTABLE} -c
              "import sysconfig; print(sysconfig.get_path('platlib', vars={'platbase': '', 'base': ''}).lstrip('/'))"
      OUTPUT_VARIABLE python_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(DEZE_PYTHON_INSTALL_DIR ${python_dir} CACHE STRING "Folder below the prefix for the Python module")
  install(TARGETS deze_python LIBRARY DESTINATION ${DEZE_PYTHON_INSTALL_DIR}/deze)
  install(FILES ${PROJECT_SOURCE_DIR}/python/deze/__init__.py ${PROJECT_SOURCE_DIR}/python/deze/__init__.pyi
                ${PROJECT_SOURCE_DIR}/python/deze/py.typed ${PROJECT_SOURCE_DIR}/python/deze/pymeasure.py
          DESTINATION ${DEZE_PYTHON_INSTALL_DIR}/deze)
  install(FILES ${PROJECT_SOURCE_DIR}/python/examples/power_scan.py ${PROJECT_SOURCE_DIR}/python/examples/scpi_scan.py
          DESTINATION ${DEZE_DOC_DIR}/examples)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package-deb.cmake)
