# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.20)

# expect_same_list(WHAT EXPECTED_FILE ACTUAL_LIST): fails the check unless the
# names in ACTUAL_LIST are exactly those of EXPECTED_FILE (one per line), in
# any order, and shows what is missing and what is extra.
function(expect_same_list what expected_file actual)
    file(STRINGS ${expected_file} expected)
    list(SORT expected)
    list(SORT actual)
    list(REMOVE_DUPLICATES actual)
    if(NOT actual STREQUAL expected)
        set(missing ${expected})
        list(REMOVE_ITEM missing ${actual})
        set(extra ${actual})
        list(REMOVE_ITEM extra ${expected})
        message(SEND_ERROR "${what} differ\n  missing: ${missing}\n  extra: ${extra}")
    endif()
endfunction()

# run_tool(OUTPUT_VAR COMMAND...): the tool's standard output; the check fails
# if the tool does.
function(run_tool output_var)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed (${result}): ${errors}")
    endif()
    set(${output_var} "${output}" PARENT_SCOPE)
endfunction()
