# The Windows build (mingw-w64 cross build, see toolchain-mingw64.cmake): the core library,
# dezectl, and the tests that run on Windows (under Wine here). Included from the top-level
# CMakeLists instead of its own targets: the window needs a Windows Qt, the simulator a
# POSIX pty, and the native tests both.

# Windows 7 and later (CancelIoEx). localtime_r and the like: mingw-w64 maps them onto
# the CRT's _s functions.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
set(DEZE_GUI OFF)
set(DEZE_BENCH OFF)
set(DEZE_FUZZ OFF)

add_subdirectory(src)

option(DEZE_WIN_CLI "Build dezectl.exe" ON)
# The header-only libraries of the build machine (CLI11, nlohmann-json), seen through a
# tree of their own so that the rest of /usr/include stays out of the Windows build.
set(DEZE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(p include/CLI include/nlohmann share/cmake/CLI11 share/cmake/nlohmann_json)
  if(EXISTS /usr/${p} AND NOT EXISTS ${DEZE_HOST_HEADERS}/usr/${p})
    get_filename_component(parent ${DEZE_HOST_HEADERS}/usr/${p} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK /usr/${p} ${DEZE_HOST_HEADERS}/usr/${p} SYMBOLIC)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${DEZE_HOST_HEADERS})
if(DEZE_WIN_CLI AND EXISTS ${CMAKE_SOURCE_DIR}/cli/CMakeLists.txt)
  add_subdirectory(cli)
endif()

if(DEZE_TESTS)
  enable_testing()
  add_subdirectory(tests/support)
  add_subdirectory(tests/win)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package-windows.cmake)
