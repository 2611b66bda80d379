# Control port, its client tool and the recording settings dialog.
velmo_test(ctl_port_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_port_test.cpp
    LIBS tessly_core)
