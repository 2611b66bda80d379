# Tests of the recording core (server/core): channels, devices and the server database. Each
# database test works on a copy of the delivered database that data/ builds.
if(VELMO_TESTS)
    set(CORE_TEST_DB ${CMAKE_BINARY_DIR}/data/db/Quillon.db)
    # The scripted device library double. An object library: its objects go into every program
    # that links it, wherever it stands on the link line, since tessly_core calls the library
    # but links none.
    add_library(core_kwnet_double OBJECT kwnet_double.cpp)
    add_library(core_test_support STATIC core_test_support.cpp)
    target_link_libraries(core_test_support PUBLIC tessly_core)
    target_compile_definitions(core_test_support PRIVATE VELMO_TEST_DB="${CORE_TEST_DB}")
    add_dependencies(core_test_support velmo_db)

    foreach(name channel server_db device device_store)
        velmo_test(core_${name}_test SOURCES ${name}_test.cpp
                   LIBS core_test_support core_kwnet_double)
    endforeach()
endif()
