# Control port, its client tool and the recording settings dialog.
velmo_test(ctl_port_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_port_test.cpp
    LIBS tessly_core)

find_package(Qt6 REQUIRED COMPONENTS Core)
velmo_test(ctl_watch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_watch_test.cpp
            ${PROJECT_SOURCE_DIR}/server/ui/control_port_watch.cpp
    LIBS tessly_core Qt6::Core)

if(TARGET core_test_support)
    velmo_test(ctl_client_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_client_test.cpp
        LIBS ctlclient_lib core_test_support)
endif()
