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

# The tests of the Qt-free cores, whose threads are all the suite's own: the server core, the
# device library, the player core and the client. The ThreadSanitizer build runs these only; the
# windows' tests would check Qt's threads more than ours. kwnet_test is left out: it records from
# the test camera and plays the files through libvlc, which under ThreadSanitizer took six minutes
# a test on a busy machine; the device loop's threads are checked against the library's double.
set(VELMO_THREAD_TESTS
    core_channel_test core_server_db_test core_device_test core_device_store_test
    disk_manager_test record_control_test ctl_port_test ctl_commands_test dlgb_search_test
    server_foundation_test device_rows_test
    kwnet_core_test kwnet_fake_test
    lumbrel_readers_test lumbrel_search_test lumbrel_playlist_test lumbrel_file_check_test
    oxa_store_test oxa_cli_test)

# Tests that run libvlc in their own process (the player's window makes an instance of it). libvlc
# unloads its plugins when it is released, so a block a plugin never freed has no module left to
# name when the leak check runs; these tests record the whole stack of every allocation instead of
# the frame-pointer one, which reaches back into libvlccore, and scripts/lsan.supp names that.
set(VELMO_LIBVLC_TESTS
    lumbrel_media_test lumbrel_window_test lumbrel_browser_test lumbrel_full_screen_x11_test
    lumbrel_caption_x11_test stampsvc_service_test)

# velmo_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(velmo_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    if(NOT VELMO_TESTS)
        return()
    endif()
    if(VELMO_THREAD_SANITIZE AND name IN_LIST VELMO_THREAD_TESTS)
        # Its own label replaces the others in this build only, so ctest -L threads selects it.
        list(APPEND T_PROPERTIES LABELS threads)
        set_property(GLOBAL APPEND PROPERTY VELMO_THREAD_TEST_TARGETS ${name})
    endif()
    if(name IN_LIST VELMO_LIBVLC_TESTS)
        list(APPEND T_PROPERTIES
             ENVIRONMENT_MODIFICATION LSAN_OPTIONS=string_append::fast_unwind_on_malloc=0)
    endif()
    add_executable(${name} ${T_SOURCES})
    # Every test may use the tests' Qt-free helpers (tools/testsupport).
    target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport GTest::gtest GTest::gtest_main)
    # Listing a test's cases starts the program (Qt, Chromium, libvlc under ASan): a busy machine
    # may take minutes, and the build must not fail for that. No test carries a TIMEOUT of its
    # own: the one backstop for a hung test is scripts/test.sh's.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600 PROPERTIES ${T_PROPERTIES})
endfunction()

# velmo_fuzz(<target> SOURCE <file> LIBS ... TEST <test> LABEL <label> MAX_LEN <bytes> [ARGS ...]):
# a libFuzzer target (clang only) and, with the tests, a short run from the seeds in seeds/ beside
# it. libFuzzer writes what it finds into the first corpus folder: one in the build tree, so the
# seeds in the source tree stay as they are.
function(velmo_fuzz name)
    cmake_parse_arguments(F "" "SOURCE;TEST;LABEL;MAX_LEN" "LIBS;ARGS" ${ARGN})
    add_executable(${name} ${F_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    if(VELMO_TESTS)
        file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus)
        add_test(NAME ${F_TEST}
                 COMMAND ${name} -runs=200000 -max_total_time=60 -max_len=${F_MAX_LEN} ${F_ARGS}
                         ${CMAKE_CURRENT_BINARY_DIR}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
        set_tests_properties(${F_TEST} PROPERTIES LABELS ${F_LABEL})
    endif()
endfunction()
