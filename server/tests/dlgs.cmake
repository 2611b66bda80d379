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
