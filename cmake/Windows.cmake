# The Windows build (cross-built with cmake/mingw64.cmake): the launcher and the unit suites that run
# under Wine. Included from the top-level CMakeLists.txt once the core's sources are known.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
find_package(Threads REQUIRED)

add_library(skvcore STATIC ${SKV_CORE_SOURCES} ${SKV_RESOURCE_SOURCE})
target_include_directories(skvcore PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(skvcore PUBLIC Threads::Threads skv_win_expat skv_win_jsoncpp ${SKV_WIN_SYSTEM_LIBS})

# The dialog template, its bitmaps, the icon and the manifest (DPI awareness), built with windres;
# every program that shows the dialog links it.
set(SKV_WIN_RESOURCE_SCRIPT ${CMAKE_SOURCE_DIR}/assets/SKVLauncher.rc)
set_source_files_properties(${SKV_WIN_RESOURCE_SCRIPT} PROPERTIES
    OBJECT_DEPENDS "${SKV_RESOURCE_FILES};${CMAKE_SOURCE_DIR}/assets/res/icon_128.ico;${CMAKE_SOURCE_DIR}/assets/SKVLauncher.manifest")

# A windowed program (no console window opens beside the dialog); it answers on the streams its
# parent hands it, or on the console it was started from.
add_executable(SKVLauncher WIN32 Downloader/DownUIMain.cpp ${SKV_WIN_RESOURCE_SCRIPT})
target_link_libraries(SKVLauncher PRIVATE skvcore)
# The launcher loads "libcurl.dll" from its own folder.
add_custom_command(TARGET SKVLauncher POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different ${SKV_WIN_LIBCURL} $<TARGET_FILE_DIR:SKVLauncher>)

# The maker's stand-in libraries as DLLs from the same sources, with the Windows halves of
# maker/libs/Standin* (WinHTTP, BCrypt, the wide file calls): build-win/bin/<Name>.dll, exporting by
# name what the launcher resolves. Runtimes linked in: they load beside any program.
add_library(skv_standin STATIC ${CMAKE_SOURCE_DIR}/maker/libs/StandinFilesWin32.cpp
                               ${CMAKE_SOURCE_DIR}/maker/libs/StandinHttpsWin32.cpp
                               ${CMAKE_SOURCE_DIR}/maker/libs/StandinSha256Win32.cpp
                               ${CMAKE_SOURCE_DIR}/maker/libs/StandinAuthenticodeWin32.cpp)
target_include_directories(skv_standin PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(skv_standin PUBLIC winhttp crypt32 bcrypt wintrust)
set(SKV_STANDIN_LIBRARIES)
file(GLOB _maker_lib_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/maker/libs/*)
foreach(dir ${_maker_lib_dirs})
    if(IS_DIRECTORY ${dir})
        get_filename_component(name ${dir} NAME)
        file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
        add_library(maker_${name} MODULE ${_srcs})
        set_target_properties(maker_${name} PROPERTIES OUTPUT_NAME ${name} PREFIX "" SUFFIX ".dll"
                              LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
        target_include_directories(maker_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
        target_link_libraries(maker_${name} PRIVATE skv_standin)
        target_link_options(maker_${name} PRIVATE -static)
        list(APPEND SKV_STANDIN_LIBRARIES maker_${name})
    endif()
endforeach()
# The maker's programs built from the same sources as on Linux, under the names the deployment gives
# them: the package self-extractor (the stub skv-package puts in front of the archive), the scanner
# and the tray program.
add_executable(skv-sfx maker/skv-sfx.cpp)
target_link_libraries(skv-sfx PRIVATE skvcore skv_win_archive)
add_executable(skv-scanner maker/skv-scanner.cpp)
target_link_libraries(skv-scanner PRIVATE skvcore)
set_target_properties(skv-scanner PROPERTIES OUTPUT_NAME skyvane SUFFIX .bin)
add_executable(skv-tray WIN32 maker/skv-tray.cpp)
target_link_libraries(skv-tray PRIVATE skvcore)
set_target_properties(skv-tray PROPERTIES OUTPUT_NAME SkyvaneTray)

if(SKV_BUILD_TESTS)
    enable_testing()
    # Tests run under Wine in the prefix and wineserver that scripts/wine-tests.sh sets up for the run.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-tests.sh run)
    add_subdirectory(tests/win32)
endif()

# The window benchmark's Windows side (bench/window_wine_vs_linux.sh runs it beside the Linux one).
add_executable(bench_window_win32 bench/win32/bench_window_win32.cpp ${SKV_WIN_RESOURCE_SCRIPT})
target_link_libraries(bench_window_win32 PRIVATE skvcore)
