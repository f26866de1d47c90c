# Cross-build for 64-bit Windows with Debian's MinGW-w64 compilers, their POSIX-threads variants
# (std::thread and std::mutex need them; the unsuffixed compilers use win32 threads). Libraries
# come from the folders in CMAKE_PREFIX_PATH (scripts/windows/build-deps.sh prints one) and the
# MinGW-w64 sysroot, never from the host. Test programs run under Wine in a prefix of the build
# folder's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENTU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENTU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTU_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${ZENTU_MINGW_TRIPLE}-gcc-ar-posix REQUIRED)
find_program(CMAKE_RANLIB ${ZENTU_MINGW_TRIPLE}-gcc-ranlib-posix REQUIRED)

# The folders given with -DCMAKE_PREFIX_PATH are roots of their own, so find_package and
# find_library look there and in the sysroot only.
set(CMAKE_FIND_ROOT_PATH /usr/${ZENTU_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (which some packages' modules ask) sees the same folders, not the host's .pc files.
set(zentu_pkgconfig_dirs "")
foreach(dir IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND zentu_pkgconfig_dirs "${dir}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" zentu_pkgconfig_dirs "${zentu_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${zentu_pkgconfig_dirs}")

# libgcc, libstdc++ and winpthread linked in: the programs import Windows' own DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Wine's loader is not on PATH. Mono and Gecko are switched off so a new prefix neither asks to
# install them nor waits for them.
find_program(ZENTU_WINE_LOADER wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(ZENTU_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    ${ZENTU_WINE_LOADER})
endif()
