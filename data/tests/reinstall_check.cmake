# Installs the suite twice into a folder of its own: the second install must replace program
# files and keep every file the operator or the programs wrote (settings, database, disk choices,
# logs, recordings).
file(REMOVE_RECURSE "${PREFIX}")
function(install_suite)
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                    RESULT_VARIABLE result OUTPUT_QUIET)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "install failed: ${result}")
    endif()
endfunction()

install_suite()
# A first install makes the local configuration database the player needs.
if(NOT EXISTS "${PREFIX}/config/db/oxa.db" OR NOT EXISTS "${PREFIX}/config/rgn_dev.bin")
    message(FATAL_ERROR "the first install made no config/db/oxa.db and config/rgn_dev.bin")
endif()
# ... and a disk file that chooses drive D: a count of 1, flag 1, "D:\" in UTF-16LE.
file(READ "${PREFIX}/VELMO/LogFile/diskCfg.ini" disk_file HEX)
if(NOT disk_file STREQUAL "01000100000044003a005c000000")
    message(FATAL_ERROR "the first install's disk file does not choose drive D: ${disk_file}")
endif()

set(kept
    VELMO/Config.ini
    VELMO/Flag.ini
    VELMO/lang/languageVELMO.ini
    VELMO/db/Quillon.db
    VELMO/LogFile/diskCfg.ini
    VELMO/tovek_log/Quillom_0101.log
    config/lang/language.ini
    config/drives.ini
    config/kwnet.ini
    config/db/oxa.db
    config/rgn_dev.bin
    Sumrook/config/language.ini
    disks/D/.drive
    disks/D/RecordFiles/20260101/IP_127.0.0.1-CH_00/000000.avi)
foreach(file ${kept})
    get_filename_component(dir "${PREFIX}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${PREFIX}/${file}" "operator data of ${file}\n")
endforeach()
# A program file changed behind the installer's back comes back as shipped.
file(WRITE "${PREFIX}/VELMO/lang/english_us.txt" "damaged\n")

install_suite()

foreach(file ${kept})
    file(READ "${PREFIX}/${file}" text)
    if(NOT text STREQUAL "operator data of ${file}\n")
        message(FATAL_ERROR "the second install replaced ${file}")
    endif()
endforeach()
file(READ "${PREFIX}/VELMO/lang/english_us.txt" text)
if(text STREQUAL "damaged\n")
    message(FATAL_ERROR "the second install did not replace the program's language pack")
endif()
foreach(program VELMO/Tessly Sumrook/Sumrook Morvex/libMorvex.so OXA/OXA)
    if(NOT EXISTS "${PREFIX}/${program}")
        message(FATAL_ERROR "${program} is not installed")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "a second install keeps the operator's data")
