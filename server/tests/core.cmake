# Tests of the recording core (server/core): channels, devices and the server database. Each
# database test works on a copy of the delivered database that data/ builds.
if(VELMO_TESTS)
    add_library(core_test_support STATIC core_test_support.cpp)
    target_link_libraries(core_test_support PUBLIC testsupport_server tessly_core)

    # tessly_core calls the device library but links none: the test double follows it.
    foreach(name channel server_db device device_store state_file)
        velmo_test(core_${name}_test SOURCES ${name}_test.cpp
                   LIBS core_test_support tessly_core kwnet_fake)
    endforeach()
endif()

# One device against the loopback test camera through the real device library.
velmo_test(core_device_e2e_test SOURCES device_e2e_test.cpp
           LIBS core_test_support tessly_core kwNetLib kwnet_test_support)
