# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so
# std::thread works). Libraries built for this target live under
# TARNWICK_MINGW_PREFIX (scripts/test-windows.sh builds them); programs run
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(TARNWICK_MINGW_PREFIX "$ENV{TARNWICK_MINGW_PREFIX}" CACHE PATH "Libraries built for MinGW")
set(TARNWICK_QT_PREFIX "$ENV{TARNWICK_QT_PREFIX}" CACHE PATH "Qt built for MinGW")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TARNWICK_MINGW_PREFIX} ${TARNWICK_QT_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files, never the host's.
if(TARNWICK_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${TARNWICK_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Static runtime for the Qt-free core: its test programs run without MinGW
# DLLs beside them. With Qt (shared, on the runtime DLLs) a static runtime
# would give a process two C++ runtimes, so that build shares Qt's.
if(NOT TARNWICK_MINGW_SHARED_RUNTIME)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
