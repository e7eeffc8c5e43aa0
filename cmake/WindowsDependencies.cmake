# The Windows build's third-party libraries: only from the prefix scripts/build-win-deps.sh builds
# (and caches) from Debian's sources, never the build machine's own libraries.
set(SKV_WIN_DEPS_PREFIX "" CACHE PATH "Prefix of the Windows libraries (empty: build or find it with scripts/build-win-deps.sh)")
if(SKV_WIN_DEPS_PREFIX)
    set(_skv_deps ${SKV_WIN_DEPS_PREFIX})
    if(NOT EXISTS ${_skv_deps}/.complete)
        message(FATAL_ERROR "SKV_WIN_DEPS_PREFIX=${_skv_deps} is not a complete build of scripts/build-win-deps.sh")
    endif()
else()
    message(STATUS "Windows libraries: scripts/build-win-deps.sh (builds them when they are not cached)")
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-win-deps.sh
                    OUTPUT_VARIABLE _skv_deps_out ECHO_OUTPUT_VARIABLE RESULT_VARIABLE _skv_deps_rc)
    if(NOT _skv_deps_rc EQUAL 0)
        message(FATAL_ERROR "scripts/build-win-deps.sh failed; the Windows build has no libraries to link")
    endif()
    string(STRIP "${_skv_deps_out}" _skv_deps_out)
    string(REGEX REPLACE ".*\n" "" _skv_deps "${_skv_deps_out}")
endif()
set(SKV_WIN_DEPS ${_skv_deps})
# Rerun the script (a cache check, seconds) when it or the toolchain changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build-win-deps.sh
                                                               ${CMAKE_SOURCE_DIR}/cmake/mingw64.cmake)

# One imported static library from the prefix; nothing outside it is searched.
function(skv_win_library target)
    cmake_parse_arguments(ARG "" "" "NAMES;DEFINES;LINK" ${ARGN})
    find_library(_skv_lib_${target} NAMES ${ARG_NAMES} PATHS ${SKV_WIN_DEPS}/lib NO_DEFAULT_PATH
                 NO_CMAKE_FIND_ROOT_PATH)
    if(NOT _skv_lib_${target})
        message(FATAL_ERROR "${ARG_NAMES} not found in ${SKV_WIN_DEPS}/lib")
    endif()
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_skv_lib_${target}}
                          INTERFACE_INCLUDE_DIRECTORIES ${SKV_WIN_DEPS}/include
                          INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}" INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

set(SKV_WIN_ZLIB /usr/x86_64-w64-mingw32/lib/libz.a)
skv_win_library(skv_win_expat NAMES libexpat.a libexpatMD.a DEFINES XML_STATIC)
skv_win_library(skv_win_jsoncpp NAMES libjsoncpp.a libjsoncpp_static.a)
skv_win_library(skv_win_archive NAMES libarchive_static.a libarchive.a DEFINES LIBARCHIVE_STATIC
                LINK ${SKV_WIN_ZLIB} bcrypt)
skv_win_library(skv_win_gtest NAMES libgtest.a)
skv_win_library(skv_win_gmock NAMES libgmock.a LINK skv_win_gtest)
# The deployment's "libcurl.dll", loaded at run time beside the launcher (never linked).
set(SKV_WIN_LIBCURL ${SKV_WIN_DEPS}/bin/libcurl.dll)
if(NOT EXISTS ${SKV_WIN_LIBCURL})
    message(FATAL_ERROR "${SKV_WIN_LIBCURL} is missing")
endif()

# The Windows services the platform layer calls.
set(SKV_WIN_SYSTEM_LIBS bcrypt advapi32 iphlpapi ws2_32 crypt32 wintrust winhttp shell32 ole32 oleaut32 user32
                        gdi32 comctl32 version psapi userenv taskschd)
