# Recording disks, recording control and the main window.
velmo_test(disk_manager_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/disk_manager_test.cpp
    LIBS tessly_core)
