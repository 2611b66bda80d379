# Device search and the device and plan dialog.
velmo_test(dlgb_search_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlgb_search_test.cpp
    LIBS core_test_support tessly_core)

find_package(Qt6 REQUIRED COMPONENTS Test)
velmo_test(dlgb_record_plan_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlgb_record_plan_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
    LIBS tessly_ui Qt6::Test core_test_support tessly_core kwnet_fake
    PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(dlgb_record_plan_test PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
