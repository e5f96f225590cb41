# 64-bit Windows (PE32+) with mingw-w64; test programs run under wine64.
set(VORNA_MINGW_TRIPLE x86_64-w64-mingw32)
set(VORNA_WIN_DEPS_NAME win64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
find_program(VORNA_WINE64_EMULATOR wine64 HINTS /usr/lib/wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VORNA_WINE64_EMULATOR)
  # Through a script that keeps Wine in a prefix of the build folder.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
endif()
# Tests are listed when ctest runs (under Wine, with the prefix the test
# scripts prepare), not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
