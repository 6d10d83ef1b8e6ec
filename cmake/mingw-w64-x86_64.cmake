# Cross-building for Windows x64 with Debian's MinGW-w64 (the posix thread model, for std::thread).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DSELVO_WINDOWS_DEPS=<folder printed by scripts/windows-deps.sh>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SELVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SELVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SELVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${SELVO_MINGW}-windres)

# Libraries and headers come from MinGW's own tree and from the cross-built libraries only.
set(CMAKE_FIND_ROOT_PATH /usr/${SELVO_MINGW} ${SELVO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${SELVO_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SELVO_WINDOWS_DEPS)

# The compiler's own run time goes inside the programs: only the libraries' DLLs ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests run under Wine.
find_program(SELVO_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(SELVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SELVO_WINE})
endif()
