# The browser tabs under Qt's offscreen platform, with the web engine module the program loads.
find_package(Qt6 REQUIRED COMPONENTS Test Network WebEngineWidgets)
velmo_test(lumbrel_browser_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_tabs_test.cpp
    LIBS lumbrel_ui Qt6::Test Qt6::Network Qt6::WebEngineWidgets
    PROPERTIES LABELS player ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(lumbrel_browser_test PRIVATE ${PLAYER_TEST_DEFS}
                           WEB_MODULE="$<TARGET_FILE:lumbrel_web>")
add_dependencies(lumbrel_browser_test lumbrel_web)
