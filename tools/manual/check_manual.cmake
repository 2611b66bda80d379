# Checks one built manual: every font is embedded, the body font is among them, and the text comes
# back from the PDF: the title of its source and every paragraph, heading, list item and table
# cell that make_manual read from it (TEXTS, one a line), in its own language.
# A manual that fails is deleted, so the next build makes it again.
#   cmake -DPDF=... -DSOURCE=... -DTEXTS=... -DFONT=... -DPDFFONTS=... -DPDFTOTEXT=...
#         -P check_manual.cmake

function(fail message)
    file(REMOVE "${PDF}")
    message(FATAL_ERROR "${PDF}: ${message}")
endfunction()

# White space is left out altogether before comparing: the PDF breaks lines where the source does
# not (and Chinese has no spaces to turn a line break into), and pdftotext ends each page with a
# form feed. Typographic ligatures count as their letters.
string(ASCII 12 form_feed)
# The characters that CMake's lists give a meaning (an escaping backslash included) stand as
# tokens in both texts.
function(protect out text)
    string(REPLACE "\\" "@BACKSLASH@" text "${text}")
    string(REPLACE ";" "@SEMICOLON@" text "${text}")
    string(REPLACE "[" "@OPEN@" text "${text}")
    string(REPLACE "]" "@CLOSE@" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(normalise out text)
    string(REGEX REPLACE "[ \t\r\n${form_feed}]+" "" text "${text}")
    # No-break space (U+00A0), thin space (U+2009), narrow no-break space (U+202F) and the soft
    # hyphen (U+00AD), written as themselves: CMake strings have no escapes for them.
    foreach(invisible " " " " " " "­")
        string(REPLACE "${invisible}" "" text "${text}")
    endforeach()
    # The ligatures U+FB00 to U+FB04.
    foreach(pair "ﬀ|ff" "ﬁ|fi" "ﬂ|fl" "ﬃ|ffi" "ﬄ|ffl")
        string(REPLACE "|" ";" pair "${pair}")
        list(GET pair 0 ligature)
        list(GET pair 1 letters)
        string(REPLACE "${ligature}" "${letters}" text "${text}")
    endforeach()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${PDF}")
    message(FATAL_ERROR "${PDF}: not written")
endif()

execute_process(COMMAND ${PDFFONTS} ${PDF} OUTPUT_VARIABLE fonts RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    fail("pdffonts cannot read it")
endif()
string(REPLACE "\n" ";" lines "${fonts}")
set(count 0)
foreach(line IN LISTS lines)
    # The two heading lines, then: name type encoding emb sub uni object-number generation.
    if(line MATCHES "^name " OR line MATCHES "^----" OR line STREQUAL "")
        continue()
    endif()
    string(REGEX REPLACE " +" ";" columns "${line}")
    list(LENGTH columns n)
    math(EXPR emb "${n} - 5")
    list(GET columns ${emb} embedded)
    if(NOT embedded STREQUAL "yes")
        fail("font not embedded: ${line}")
    endif()
    math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
    fail("no fonts")
endif()
string(REPLACE " " "" font_name "${FONT}")
if(NOT fonts MATCHES "${font_name}")
    fail("the body font ${FONT} is not in it:\n${fonts}")
endif()

file(READ "${SOURCE}" html)
if(NOT html MATCHES "<title>([^<]+)</title>")
    fail("${SOURCE} has no title")
endif()
set(title "${CMAKE_MATCH_1}")
if(NOT EXISTS "${TEXTS}")
    fail("the list of its texts ${TEXTS} is missing")
endif()
file(READ "${TEXTS}" texts_file)
protect(texts_file "${texts_file}")
string(STRIP "${texts_file}" texts_file)
string(REPLACE "\n" ";" expected_texts "${texts_file}")
list(LENGTH expected_texts expected_count)
if(expected_count LESS 10)
    fail("${TEXTS} lists only ${expected_count} texts")
endif()

# -raw keeps the order in which the text was drawn: cell by cell, line by line.
execute_process(COMMAND ${PDFTOTEXT} -raw -enc UTF-8 ${PDF} - OUTPUT_VARIABLE text
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    fail("pdftotext cannot read it")
endif()
# Each page ends with its number, which may fall inside a paragraph that goes on over the page.
string(REGEX REPLACE "\n[0-9]+\n?${form_feed}" "\n" text "${text}")
protect(text "${text}")
normalise(text "${text}")
set(missing "")
protect(title "${title}")
foreach(expected IN LISTS title expected_texts)
    normalise(needle "${expected}")
    string(FIND "${text}" "${needle}" at)
    if(at EQUAL -1)
        string(REPLACE "@BACKSLASH@" "\\" expected "${expected}")
        string(REPLACE "@SEMICOLON@" ";" expected "${expected}")
        string(REPLACE "@OPEN@" "[" expected "${expected}")
        string(REPLACE "@CLOSE@" "]" expected "${expected}")
        string(APPEND missing "\n  ${expected}")
    endif()
endforeach()
if(NOT missing STREQUAL "")
    fail("these texts of the source do not come back from it:${missing}")
endif()
message(STATUS "Checked: ${PDF} (${count} fonts embedded, ${expected_count} texts read back)")
