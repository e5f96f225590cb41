# Shared part of the mingw-w64 cross toolchains; include()d with
# VORNA_MINGW_TRIPLE set.  Uses the "posix" thread model compilers (the
# default "win32" ones have no std::mutex or std::call_once) and finds
# libraries only in the Windows dependencies built by scripts/win-deps.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${VORNA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORNA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORNA_MINGW_TRIPLE}-windres)

get_filename_component(vorna_source_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT VORNA_WIN_DEPS)
  set(VORNA_WIN_DEPS "${vorna_source_root}/build-deps/${VORNA_WIN_DEPS_NAME}")
endif()
set(CMAKE_FIND_ROOT_PATH "${VORNA_WIN_DEPS}" /usr/${VORNA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: the programs import system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
