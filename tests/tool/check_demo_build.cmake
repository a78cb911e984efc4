# SPDX-License-Identifier: MIT
# `make demo` builds what the demo needs and nothing else: the targets its
# build step names pull in the sources of the library, the emulator and the
# tool alone (no test, benchmark or fuzzer), and all three are linked. The
# tool's view of the adapters' USB devices is built from the USB driver's
# own sources (driver/src), so that it numbers them as the driver does.
# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DNINJA=... -P check_demo_build.cmake
execute_process(COMMAND make -n -s -C ${SOURCE_DIR} demo OUTPUT_VARIABLE plan RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "make -n demo failed")
endif()
string(REGEX MATCH "--target ([^\n]*)" found "${plan}")
if(NOT found)
    message(FATAL_ERROR "make demo builds no named target, so it builds everything:\n${plan}")
endif()
separate_arguments(targets UNIX_COMMAND "${CMAKE_MATCH_1}")
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t commands ${targets} OUTPUT_VARIABLE commands RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "ninja cannot list the commands of ${targets}")
endif()
string(REGEX MATCHALL " -c [^ \n]+" compiled "${commands}")
list(LENGTH compiled count)
if(count EQUAL 0)
    message(FATAL_ERROR "no source is compiled for ${targets}")
endif()
foreach(source ${compiled})
    string(REGEX REPLACE "^ -c " "" source "${source}")
    file(RELATIVE_PATH relative ${SOURCE_DIR} ${source})
    if(NOT relative MATCHES "^(src|emulator|tools|driver/src)/" OR relative MATCHES "_test\\.cpp$")
        message(FATAL_ERROR "make demo compiles ${relative}, which the demo does not need")
    endif()
endforeach()
foreach(artifact "libVelmora64\\.so" "libCHUSBDLL64\\.so" "bin/velmora ")
    if(NOT commands MATCHES "-o [^ ]*${artifact}")
        message(FATAL_ERROR "make demo does not link ${artifact}")
    endif()
endforeach()
message(STATUS "make demo builds ${targets}: ${count} sources of the library, the emulator and the tool")
