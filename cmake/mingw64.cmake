# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model: std::thread, std::mutex
# and <filesystem> need it). Tests and configure-time probes run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SKV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SKV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SKV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SKV_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${SKV_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${SKV_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Only the target's own headers and libraries (the mingw sysroot and the dependency prefix), never
# the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${SKV_MINGW_TRIPLET})
if(DEFINED SKV_WIN_DEPS_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${SKV_WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries first: the programs carry no mingw runtime DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)

# The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked in; programs need only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
