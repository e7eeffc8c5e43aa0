# The Windows build (cross-built with cmake/mingw64.cmake): the launcher and the unit suites that run
# under Wine. Included from the top-level CMakeLists.txt once the core's sources are known.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
find_package(Threads REQUIRED)

add_library(skvcore STATIC ${SKV_CORE_SOURCES} ${SKV_RESOURCE_SOURCE})
target_include_directories(skvcore PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(skvcore PUBLIC Threads::Threads skv_win_expat skv_win_jsoncpp ${SKV_WIN_SYSTEM_LIBS})

add_executable(SKVLauncher Downloader/DownUIMain.cpp)
target_link_libraries(SKVLauncher PRIVATE skvcore)
# The launcher loads "libcurl.dll" from its own folder.
add_custom_command(TARGET SKVLauncher POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different ${SKV_WIN_LIBCURL} $<TARGET_FILE_DIR:SKVLauncher>)

# The maker's programs built from the same sources as on Linux, under the names the deployment gives
# them: the package self-extractor (the stub skv-package puts in front of the archive), the scanner
# and the tray program.
add_executable(skv-sfx maker/skv-sfx.cpp)
target_link_libraries(skv-sfx PRIVATE skvcore skv_win_archive)
add_executable(skv-scanner maker/skv-scanner.cpp)
target_link_libraries(skv-scanner PRIVATE skvcore)
set_target_properties(skv-scanner PROPERTIES OUTPUT_NAME skyvane SUFFIX .bin)
add_executable(skv-tray maker/skv-tray.cpp)
target_link_libraries(skv-tray PRIVATE skvcore)
set_target_properties(skv-tray PROPERTIES OUTPUT_NAME SkyvaneTray)

if(SKV_BUILD_TESTS)
    enable_testing()
    # Tests run under Wine in the prefix and wineserver that scripts/wine-tests.sh sets up for the run.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-tests.sh run)
    add_subdirectory(tests/win32)
endif()
