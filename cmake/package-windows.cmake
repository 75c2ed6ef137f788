# dezectl for Windows as a ZIP: the program and the mingw-w64 runtime DLLs it loads.
#   cmake --build build-win --target package
if(NOT TARGET dezectl)
  return()
endif()

install(TARGETS dezectl RUNTIME DESTINATION .)
set(DEZE_MINGW_RUNTIME_DLLS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
foreach(dll IN LISTS DEZE_MINGW_RUNTIME_DLLS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dllPath OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dllPath}" OR NOT EXISTS "${dllPath}")
    message(FATAL_ERROR "${dll}: not found beside ${CMAKE_CXX_COMPILER}")
  endif()
  file(REAL_PATH "${dllPath}" dllPath)
  install(FILES "${dllPath}" DESTINATION . RENAME ${dll})
endforeach()
# The runtime DLLs come with their symbols (libstdc++ alone is over 20 MB).
if(CMAKE_STRIP)
  install(CODE "
    foreach(dll ${DEZE_MINGW_RUNTIME_DLLS})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dll}\")
    endforeach()")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/docs/windows.md DESTINATION . OPTIONAL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME dezectl)
set(CPACK_PACKAGE_VENDOR "DEZE")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line control of a DEZE-77 unit")
set(CPACK_PACKAGE_FILE_NAME dezectl-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
