# Recording disks, recording control and the main window.
velmo_test(disk_manager_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/disk_manager_test.cpp
    LIBS tessly_core)

# The watchdog is an outside program; tests start this stand-in under its name.
add_executable(protect_stub ${CMAKE_CURRENT_LIST_DIR}/protect_stub.cpp)

velmo_test(record_control_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_control_test.cpp
    LIBS tessly_core platform_process)
target_compile_definitions(record_control_test PRIVATE
    VELMO_DATA_DIR="${PROJECT_SOURCE_DIR}/data"
    PROTECT_STUB="$<TARGET_FILE:protect_stub>")
add_dependencies(record_control_test protect_stub)

find_package(Qt6 REQUIRED COMPONENTS Test)
# Window tests run under Qt's offscreen platform, with or without a display.
velmo_test(main_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
    LIBS tessly_ui Qt6::Test tessly_core kwnet_fake
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(main_window_test PRIVATE
    VELMO_DATA_DIR="${PROJECT_SOURCE_DIR}/data"
    PROTECT_STUB="$<TARGET_FILE:protect_stub>"
    VELMO_BUILD_DIR="${CMAKE_BINARY_DIR}"
    CMAKE_PROGRAM="${CMAKE_COMMAND}")
# The help test installs the user manuals from this build.
add_dependencies(main_window_test velmo_manuals protect_stub)

# The whole server against the real device network library and the loopback test camera.
find_program(FFPROBE_PROGRAM ffprobe)
if(NOT FFPROBE_PROGRAM)
    message(WARNING "ffprobe not found: recording_e2e_test is left out "
                    "(scripts/deps.sh installs it)")
else()
    # The device library comes after the core that calls it: without the sanitizers the linker
    # drops a shared library that nothing before it needs (--as-needed).
    velmo_test(recording_e2e_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_e2e_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
        LIBS tessly_ui oxa_core tessly_core kwNetLib
        PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    target_compile_definitions(recording_e2e_test PRIVATE
        VELMO_DATA_DIR="${PROJECT_SOURCE_DIR}/data"
        VELMO_DB_FILE="${CMAKE_BINARY_DIR}/data/db/Quillon.db"
        TESTCAM="$<TARGET_FILE:testcam>"
        FFPROBE="${FFPROBE_PROGRAM}")
    add_dependencies(recording_e2e_test velmo_db testcam)
endif()
