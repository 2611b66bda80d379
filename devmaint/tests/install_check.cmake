# Installs the maintenance library's component into a folder of its own and checks that the
# installed library resolves the device SDK beside it, wherever that folder is.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component Morvex
                        --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install failed: ${result}")
endif()
set(dir "${PREFIX}/${MAINT_DIR}")
foreach(file libMorvex.so librqnetsdk.so morvex.h)
    if(NOT EXISTS "${dir}/${file}")
        message(FATAL_ERROR "${file} is not installed in ${dir}")
    endif()
endforeach()
file(GET_RUNTIME_DEPENDENCIES
     LIBRARIES "${dir}/libMorvex.so"
     RESOLVED_DEPENDENCIES_VAR resolved
     UNRESOLVED_DEPENDENCIES_VAR unresolved
     POST_INCLUDE_REGEXES "librqnetsdk"
     POST_EXCLUDE_REGEXES ".*")
list(FILTER resolved INCLUDE REGEX "librqnetsdk")
if(NOT resolved STREQUAL "${dir}/librqnetsdk.so")
    message(FATAL_ERROR "the SDK resolves to '${resolved}', not to the one beside the library")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "Morvex installs with librqnetsdk.so found beside it")
