# Tests of the recording core (server/core): channels, devices and the server database. Each
# database test works on a copy of the delivered database that data/ builds.
if(VELMO_TESTS)
    set(CORE_TEST_DB ${CMAKE_BINARY_DIR}/data/db/Quillon.db)
    # The scripted device library double comes after the core on the link line.
    add_library(core_kwnet_double STATIC kwnet_double.cpp)
    add_library(core_test_support STATIC core_test_support.cpp)
    target_link_libraries(core_test_support PUBLIC tessly_core core_kwnet_double)
    target_compile_definitions(core_test_support PRIVATE VELMO_TEST_DB="${CORE_TEST_DB}")
    add_dependencies(core_test_support velmo_db)

    velmo_test(core_channel_test SOURCES channel_test.cpp LIBS core_test_support)
endif()
if(VELMO_TESTS)
    velmo_test(core_server_db_test SOURCES server_db_test.cpp LIBS core_test_support)
endif()
if(VELMO_TESTS)
    velmo_test(core_device_test SOURCES device_test.cpp LIBS core_test_support)
endif()
if(VELMO_TESTS)
    velmo_test(core_device_store_test SOURCES device_store_test.cpp LIBS core_test_support)
endif()
