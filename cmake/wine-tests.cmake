# The Windows build's tests under Wine, as one test of the native build: registered only
# where Wine, the mingw-w64 cross compiler and the GoogleTest sources are installed.
find_program(DEZE_WINE_PROGRAM wine)
find_program(DEZE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT TARGET deze-sim OR NOT DEZE_WINE_PROGRAM OR NOT DEZE_MINGW_CXX
   OR NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(STATUS "Wine tests: not registered (needs wine, g++-mingw-w64-x86-64-posix, googletest)")
  return()
endif()
add_test(NAME wine_tests
  COMMAND ${CMAKE_SOURCE_DIR}/tests/win/run-wine-tests.sh
          --sim $<TARGET_FILE:deze-sim> --build-dir ${CMAKE_BINARY_DIR}/win --jobs 2)
# It cross-builds and starts its own Wine: alone, so that timing tests beside it keep
# their pace.
set_tests_properties(wine_tests PROPERTIES RUN_SERIAL TRUE TIMEOUT 1200
                     SKIP_REGULAR_EXPRESSION "wine tests skipped")
