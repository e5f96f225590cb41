# 32-bit Windows (PE32) with mingw-w64.  Nothing of it runs on this machine
# (no 32-bit Wine), so tests are built but not registered.
set(VORNA_MINGW_TRIPLE i686-w64-mingw32)
set(VORNA_WIN_DEPS_NAME win32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake")
