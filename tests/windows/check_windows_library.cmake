# SPDX-License-Identifier: MIT
# Checks the built Velmora64.dll: its export table names exactly the fourteen
# functions, undecorated; it imports the ten driver functions by plain name
# from CHUSBDLL64.dll; and every other DLL it imports is a system DLL, never a
# MinGW runtime DLL; its adapter table is zero at load, in .bss, and its .data
# small.
# Run as: cmake -DLIBRARY=... -DOBJDUMP=... -DEXPECTED_DIR=... -P check_windows_library.cmake
include(${EXPECTED_DIR}/compare_lists.cmake)
include(${EXPECTED_DIR}/section_sizes.cmake)

run_tool(headers ${OBJDUMP} -p ${LIBRARY})

# The names follow the "[Ordinal/Name Pointer] Table" line, one "[  n] name"
# each, up to the first blank line.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]*\\[[ 0-9]+\\][^\n]*\n)*)" export_block "${headers}")
string(REGEX MATCHALL "[^\n]+" export_lines "${CMAKE_MATCH_1}")
set(exports "")
foreach(line ${export_lines})
    if(line MATCHES "\\][ \t]+([^ \t]+)$")
        list(APPEND exports ${CMAKE_MATCH_1})
    endif()
endforeach()
expect_same_list("exports of ${LIBRARY}" ${EXPECTED_DIR}/exports.txt "${exports}")

# Imports: each "DLL Name: x" line opens a block of "address hint name" lines.
string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${headers}")
set(imported_dlls "")
foreach(line ${dll_lines})
    string(REPLACE "DLL Name: " "" dll "${line}")
    list(APPEND imported_dlls ${dll})
endforeach()
# api-ms-win-core-synch-l1-2-0.dll: the API set that holds WaitOnAddress and
# WakeByAddressAll, on which a waiting VCI_Receive sleeps until the poll
# cycle stores a frame (present since Windows 8).
set(system_dll_pattern "^(kernel32|winmm|msvcrt|ucrtbase|api-ms-win-core-synch-l1-2-0)\\.dll$|^api-ms-win-crt-[a-z0-9-]+\\.dll$")
set(driver_dll "chusbdll64.dll")
set(foreign_dlls "")
set(driver_imported FALSE)
foreach(dll ${imported_dlls})
    string(TOLOWER "${dll}" lower)
    if(lower STREQUAL driver_dll)
        set(driver_imported TRUE)
    elseif(NOT lower MATCHES "${system_dll_pattern}")
        list(APPEND foreign_dlls ${dll})
    endif()
endforeach()
if(foreign_dlls)
    message(SEND_ERROR "${LIBRARY} imports DLLs that are neither system DLLs nor the driver: ${foreign_dlls}\n  all imports: ${imported_dlls}")
endif()
if(NOT driver_imported)
    message(SEND_ERROR "${LIBRARY} does not import CHUSBDLL64.dll; its imports: ${imported_dlls}")
endif()

string(REGEX MATCH "DLL Name: [Cc][Hh][Uu][Ss][Bb][Dd][Ll][Ll]64\\.[Dd][Ll][Ll]\n[^\n]*\n(([ \t]*[0-9a-f]+[ \t]+[0-9]+[ \t]+[^ \t\n]+\n)*)" driver_block "${headers}")
string(REGEX MATCHALL "[^ \t\n]+\n" driver_names "${CMAKE_MATCH_1}")
list(TRANSFORM driver_names STRIP)
expect_same_list("functions ${LIBRARY} imports from CHUSBDLL64.dll" ${EXPECTED_DIR}/driver_imports.txt "${driver_names}")

run_tool(sections ${OBJDUMP} -h ${LIBRARY})
string(REGEX MATCH "[0-9]+ \\.data[ \t]+([0-9a-f]+)" data_line "${sections}")
set(data_size "${CMAKE_MATCH_1}")
string(REGEX MATCH "[0-9]+ \\.bss[ \t]+([0-9a-f]+)" bss_line "${sections}")
set(bss_size "${CMAKE_MATCH_1}")
if(NOT data_size OR NOT bss_size)
    message(FATAL_ERROR "${LIBRARY}: no .data or .bss section found in:\n${sections}")
endif()
expect_table_in_bss(${LIBRARY} ${data_size} ${bss_size})
