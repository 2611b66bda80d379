# The window under Qt's offscreen platform, in a suite laid out in a temporary folder.
if(FFMPEG_PROGRAM)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    velmo_test(lumbrel_window_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_test.cpp
        LIBS lumbrel_ui Qt6::Test
        PROPERTIES LABELS player ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    target_compile_definitions(lumbrel_window_test PRIVATE ${PLAYER_TEST_DEFS}
                               FFMPEG="${FFMPEG_PROGRAM}")
endif()

# Full screen under the X11 platform, on an Xvfb server the test starts itself, bare and under
# openbox. libxkbcommon-x11 hands strndup strings that are not terminated within the length it
# gives, which ASan's strict string checks take for an overflow: they are left out here, the leak
# check is kept.
find_program(XVFB_PROGRAM Xvfb)
find_program(OPENBOX_PROGRAM openbox)
# The caption's drag and double click, the same way, with the pointer driven through XTest.
pkg_check_modules(XCB IMPORTED_TARGET xcb xcb-xtest)
if(FFMPEG_PROGRAM AND XVFB_PROGRAM AND OPENBOX_PROGRAM AND XCB_FOUND)
    foreach(t full_screen caption)
        velmo_test(lumbrel_${t}_x11_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_x11_test.cpp
            LIBS lumbrel_ui Qt6::Test PkgConfig::XCB
            PROPERTIES LABELS player
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
        target_compile_definitions(lumbrel_${t}_x11_test PRIVATE ${PLAYER_TEST_DEFS}
                                   FFMPEG="${FFMPEG_PROGRAM}" XVFB="${XVFB_PROGRAM}"
                                   OPENBOX="${OPENBOX_PROGRAM}")
    endforeach()
elseif(FFMPEG_PROGRAM)
    message(WARNING "Xvfb, openbox, xcb or xcb-xtest not found: lumbrel_full_screen_x11_test and "
                    "lumbrel_caption_x11_test are left out (scripts/deps.sh installs them)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/browser.cmake)
