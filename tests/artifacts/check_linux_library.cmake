# SPDX-License-Identifier: MIT
# Checks the built libVelmora64.so: it defines exactly the fourteen exported
# functions and no other dynamic symbol, takes the ten driver functions from
# outside, needs the driver library by its plain name, and records no RPATH
# or RUNPATH that would shadow LD_LIBRARY_PATH; its adapter table is zero at
# load, in .bss, and its .data small.
# Run as: cmake -DLIBRARY=... -DNM=... -DREADELF=... -P check_linux_library.cmake
include(${CMAKE_CURRENT_LIST_DIR}/compare_lists.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/section_sizes.cmake)

run_tool(defined ${NM} -D --defined-only ${LIBRARY})
string(REGEX MATCHALL "[^\n]+" defined_lines "${defined}")
set(exported_functions "")
set(other_symbols "")
foreach(line ${defined_lines})
    if(line MATCHES "^[0-9a-f]+ T (.+)$")
        list(APPEND exported_functions ${CMAKE_MATCH_1})
    else()
        list(APPEND other_symbols "${line}")
    endif()
endforeach()
expect_same_list("exported functions of ${LIBRARY}" ${CMAKE_CURRENT_LIST_DIR}/exports.txt "${exported_functions}")
if(other_symbols)
    message(SEND_ERROR "${LIBRARY} defines other dynamic symbols: ${other_symbols}")
endif()

run_tool(undefined ${NM} -D --undefined-only ${LIBRARY})
string(REGEX MATCHALL "CH375[A-Za-z]+" driver_functions "${undefined}")
expect_same_list("driver functions needed by ${LIBRARY}" ${CMAKE_CURRENT_LIST_DIR}/driver_imports.txt "${driver_functions}")

run_tool(dynamic ${READELF} -d ${LIBRARY})
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed_lines "${dynamic}")
set(needed "")
foreach(line ${needed_lines})
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" name "${line}")
    list(APPEND needed ${name})
endforeach()
if(NOT "libCHUSBDLL64.so" IN_LIST needed)
    message(SEND_ERROR "${LIBRARY} does not need libCHUSBDLL64.so by name; it needs: ${needed}")
endif()
if(dynamic MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
    message(SEND_ERROR "${LIBRARY} records a search path: ${CMAKE_MATCH_0}")
endif()

run_tool(sections ${READELF} -SW ${LIBRARY})
string(REGEX MATCH "\\] \\.data[ \t]+PROGBITS[ \t]+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)" data_line "${sections}")
set(data_size "${CMAKE_MATCH_1}")
string(REGEX MATCH "\\] \\.bss[ \t]+NOBITS[ \t]+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)" bss_line "${sections}")
set(bss_size "${CMAKE_MATCH_1}")
if(NOT data_size OR NOT bss_size)
    message(FATAL_ERROR "${LIBRARY}: no .data or .bss section found in:\n${sections}")
endif()
expect_table_in_bss(${LIBRARY} ${data_size} ${bss_size})
