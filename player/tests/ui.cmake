# The window under Qt's offscreen platform, in a suite laid out in a temporary folder.
if(TARGET lumbrel_ui AND FFMPEG_PROGRAM)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    velmo_test(lumbrel_window_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_test.cpp
        LIBS lumbrel_ui Qt6::Test
        PROPERTIES LABELS player ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 300)
    target_compile_definitions(lumbrel_window_test PRIVATE ${PLAYER_TEST_DEFS}
                               FFMPEG="${FFMPEG_PROGRAM}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/browser.cmake)
