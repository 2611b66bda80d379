# Helpers shared by the modules: the suite layout and the tests.

# Folders of the installed suite, relative to the install prefix.
set(SUITE_SERVER_DIR VELMO)
set(SUITE_PLAYER_DIR Lumbrel)
set(SUITE_STAMP_DIR Sumrook)
set(SUITE_MAINT_DIR Morvex)
set(SUITE_CONFIG_DIR config)
set(SUITE_CLIENT_DIR OXA)

# suite_install_once(<file> <destination>): installs an operator's data or settings file only
# when it is not there yet, so installing again never loses what the programs wrote.
function(suite_install_once src dest)
    get_filename_component(name ${src} NAME)
    install(CODE "
        set(_dst \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/${name}\")
        if(EXISTS \"\${_dst}\")
            message(STATUS \"Kept: \${_dst}\")
        else()
            file(INSTALL \"${src}\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}\")
        endif()
    ")
endfunction()

# velmo_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(velmo_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    if(NOT VELMO_TESTS)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
endfunction()
