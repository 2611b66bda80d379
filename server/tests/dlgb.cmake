# Device search and the device and plan dialog.
if(TARGET core_test_support)
    velmo_test(dlgb_search_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlgb_search_test.cpp
        LIBS core_test_support tessly_core)
endif()
