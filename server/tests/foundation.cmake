velmo_test(server_foundation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation_test.cpp
           LIBS tessly_base)
target_compile_definitions(server_foundation_test PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
