# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (scripts/windows/build).
#
# The POSIX thread model of the compiler gives std::thread and std::mutex; -static links libgcc,
# libstdc++ and winpthread into each executable, so nothing beyond Windows' own DLLs is needed.
# The dependencies come from the cache folder of scripts/windows/build (FOLVANE_WINDOWS_CACHE,
# default ~/.cache/folvane-windows); the tests run under wine through scripts/windows/wine-run.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT FOLVANE_WINDOWS_CACHE)
  if(DEFINED ENV{FOLVANE_WINDOWS_CACHE} AND NOT "$ENV{FOLVANE_WINDOWS_CACHE}" STREQUAL "")
    set(FOLVANE_WINDOWS_CACHE "$ENV{FOLVANE_WINDOWS_CACHE}")
  else()
    set(FOLVANE_WINDOWS_CACHE "$ENV{HOME}/.cache/folvane-windows")
  endif()
endif()
set(FOLVANE_WINDOWS_CACHE "${FOLVANE_WINDOWS_CACHE}" CACHE PATH
  "Cache folder of scripts/windows/build with the cross-built dependencies")
# try_compile projects read this file again and must see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FOLVANE_WINDOWS_CACHE)

set(FOLVANE_WINDOWS_DEPS "${FOLVANE_WINDOWS_CACHE}/deps")
set(CMAKE_FIND_ROOT_PATH
  "${FOLVANE_WINDOWS_DEPS}/curl"
  "${FOLVANE_WINDOWS_DEPS}/nghttp2"
  "${FOLVANE_WINDOWS_DEPS}/icu"
  "${FOLVANE_WINDOWS_DEPS}/googletest"
  /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# FindICU of CMake looks for DLL-style names and knows nothing of a static ICU; the ICU built by
# scripts/windows/build ships its own ICUConfig.cmake, which this makes find_package() prefer.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest and gtest_discover_tests() run the test executables under wine.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run" ABSOLUTE)
