# SPDX-License-Identifier: MIT
# Where a built library keeps its adapter table: the section size check
# shared by the Linux and Windows library checks.

# expect_table_in_bss(WHAT DATA_HEX BSS_HEX): fails the check unless the
# library's initialised data stays small and its zero-filled data holds the
# adapter table. The table is zero at load, so it belongs in .bss, which takes
# no room in the file; a field of it whose value at load is not zero would
# move all 1.5 MiB of it into .data and into the file.
set(VELMORA_DATA_LIMIT 65536)
set(VELMORA_TABLE_BYTES 1572864)
function(expect_table_in_bss what data_hex bss_hex)
    math(EXPR data "0x${data_hex}")
    math(EXPR bss "0x${bss_hex}")
    if(data GREATER VELMORA_DATA_LIMIT)
        message(SEND_ERROR "${what}: .data holds ${data} bytes, more than ${VELMORA_DATA_LIMIT} (is the adapter table no longer all zero at load?)")
    endif()
    if(bss LESS VELMORA_TABLE_BYTES)
        message(SEND_ERROR "${what}: .bss holds ${bss} bytes, less than the adapter table's ${VELMORA_TABLE_BYTES}")
    endif()
endfunction()
