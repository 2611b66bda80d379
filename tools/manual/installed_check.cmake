# Installs the manuals into a fresh prefix and checks each installed file as the build does: the
# names the server opens, fonts embedded, every text of the source read back in its own language.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DSOURCE_DIR=... -DTEXTS_DIR=... -DCHECK=... -DPDFFONTS=...
#         -DPDFTOTEXT=... -P installed_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                        --component Manuals
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install of the manuals failed")
endif()
foreach(entry "ENGLISH|english|DejaVu Sans" "CHINESE|chinese|WenQuanYi Micro Hei"
              "RUSSION|russian|DejaVu Sans")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 suffix)
    list(GET fields 1 source)
    list(GET fields 2 font)
    set(pdf "${PREFIX}/VELMO/VELMO Server USER MANUAL-${suffix}.pdf")
    execute_process(COMMAND ${CMAKE_COMMAND} -DPDF=${pdf} -DSOURCE=${SOURCE_DIR}/${source}.html
                            -DTEXTS=${TEXTS_DIR}/${source}/texts.txt -DFONT=${font}
                            -DPDFFONTS=${PDFFONTS} -DPDFTOTEXT=${PDFTOTEXT}
                            -P ${CHECK}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "installed manual failed its check: ${pdf}")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
