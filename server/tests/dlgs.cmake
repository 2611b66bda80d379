# The operator dialogs reached from the main window: modify device, log search and export, About.
find_package(Qt6 REQUIRED COMPONENTS Test)
foreach(name valid_text mod_device log_search about text_fit)
    velmo_test(dlgs_${name}_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlgs_${name}_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
        LIBS tessly_ui core_test_support tessly_core kwnet_fake Qt6::Test
        PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    target_compile_definitions(dlgs_${name}_test PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endforeach()

# Where the dialogs and boxes open: under the offscreen platform, and on an X server of the
# test's own under openbox. libxkbcommon-x11 hands strndup strings that are not terminated within
# the length it gives, which ASan's strict string checks take for an overflow: they are left out
# of the X11 runs, which keep the leak check.
velmo_test(dlgs_placement_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlgs_placement_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
    LIBS tessly_ui core_test_support tessly_core kwnet_fake Qt6::Test
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(dlgs_placement_test PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
find_program(XVFB_PROGRAM Xvfb)
find_program(OPENBOX_PROGRAM openbox)
find_package(PkgConfig REQUIRED)
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(XVFB_PROGRAM AND OPENBOX_PROGRAM AND XCB_FOUND)
    velmo_test(dlgs_placement_x11_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlgs_placement_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/dlgs_shots_x11.cpp
                ${CMAKE_CURRENT_LIST_DIR}/x11_test_main.cpp
        LIBS tessly_ui core_test_support tessly_core kwnet_fake Qt6::Test PkgConfig::XCB
        PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
    target_compile_definitions(dlgs_placement_x11_test PRIVATE
        VELMO_X11_TEST SOURCE_DIR="${PROJECT_SOURCE_DIR}" XVFB="${XVFB_PROGRAM}"
        OPENBOX="${OPENBOX_PROGRAM}")
else()
    message(WARNING "Xvfb, openbox or xcb not found: dlgs_placement_x11_test is left out "
                    "(scripts/deps.sh installs them)")
endif()

# Drags of the title strips and the combos' lists, with the pointer driven through XTest on an X
# server of the test's own under openbox.
pkg_check_modules(XCB_XTEST IMPORTED_TARGET xcb xcb-xtest)
if(XVFB_PROGRAM AND OPENBOX_PROGRAM AND XCB_XTEST_FOUND)
    velmo_test(dlgs_drag_x11_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlgs_drag_x11_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/x11_test_main.cpp
        LIBS tessly_ui core_test_support tessly_core kwnet_fake Qt6::Test PkgConfig::XCB_XTEST
        PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
    target_compile_definitions(dlgs_drag_x11_test PRIVATE
        SOURCE_DIR="${PROJECT_SOURCE_DIR}" XVFB="${XVFB_PROGRAM}" OPENBOX="${OPENBOX_PROGRAM}")
else()
    message(WARNING "Xvfb, openbox, xcb or xcb-xtest not found: dlgs_drag_x11_test is left out "
                    "(scripts/deps.sh installs them)")
endif()
