# Control port, its client and the recording settings dialog.
velmo_test(ctl_port_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_port_test.cpp
    LIBS tessly_core)

find_package(Qt6 REQUIRED COMPONENTS Core)
velmo_test(ctl_watch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_watch_test.cpp
            ${PROJECT_SOURCE_DIR}/server/ui/control_port_watch.cpp
    LIBS tessly_core Qt6::Core)

velmo_test(ctl_commands_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_commands_test.cpp
    LIBS oxa_core core_test_support tessly_core kwnet_fake)

velmo_test(ctl_config_dlg_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_config_dlg_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
    LIBS tessly_ui core_test_support tessly_core kwnet_fake
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(ctl_config_dlg_test PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")

velmo_test(ctl_window_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_window_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
    LIBS tessly_ui oxa_core core_test_support tessly_core kwnet_fake
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(ctl_window_test PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The control port against the real device library and the loopback test camera.
velmo_test(ctl_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_e2e_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
    LIBS tessly_ui oxa_cli core_test_support tessly_core kwNetLib kwnet_test_support
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(ctl_e2e_test PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
