# SPDX-License-Identifier: MIT
# Makes the release packages from the built trees:
#   DIST_DIR/velmora-VERSION-linux-x86_64.tar.gz  from LINUX_DIR
#   DIST_DIR/velmora_VERSION_ARCH.deb             from LINUX_DIR's install rules (CPack)
#   DIST_DIR/velmora-VERSION-windows-x64.zip      from WINDOWS_DIR
# Run as: cmake -DSOURCE_DIR=... -DLINUX_DIR=... -DWINDOWS_DIR=... -DDIST_DIR=... -P make_dist.cmake
foreach(variable SOURCE_DIR LINUX_DIR WINDOWS_DIR DIST_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "make_dist.cmake needs -D${variable}=...")
    endif()
endforeach()

# The one version, the project's, as each build tree configured it.
function(tree_version dir out)
    file(STRINGS ${dir}/CMakeCache.txt line REGEX "^CMAKE_PROJECT_VERSION:")
    string(REGEX REPLACE "^[^=]*=" "" version "${line}")
    if(version STREQUAL "")
        message(FATAL_ERROR "${dir} is not a configured build tree")
    endif()
    set(${out} ${version} PARENT_SCOPE)
endfunction()
tree_version(${LINUX_DIR} VERSION)
tree_version(${WINDOWS_DIR} windows_version)
if(NOT windows_version STREQUAL VERSION)
    message(FATAL_ERROR "the Linux tree is version ${VERSION}, the Windows tree ${windows_version}: rebuild both")
endif()

set(stage ${DIST_DIR}/stage)
file(REMOVE_RECURSE ${stage})

function(copy_files destination)
    foreach(file ${ARGN})
        if(NOT EXISTS ${file})
            message(FATAL_ERROR "missing ${file}: build it first")
        endif()
    endforeach()
    file(COPY ${ARGN} DESTINATION ${destination})
endfunction()

# Linux: the install tree of the Debian package under a prefix of its own
# (the library with the USB driver beside it, the tool, the header, the
# pkg-config file, the udev rule, the emulator in lib/velmora/emulator where
# no library search looks on its own), and what a tarball's user needs more.
set(linux_name velmora-${VERSION}-linux-x86_64)
set(linux ${stage}/${linux_name})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${LINUX_DIR} --prefix ${linux}
    OUTPUT_VARIABLE install_output ERROR_VARIABLE install_output RESULT_VARIABLE install_result)
if(NOT install_result EQUAL 0)
    message(FATAL_ERROR "the Linux tree did not install:\n${install_output}")
endif()
# The package with its plugin registration (the .dist-info), so that
# PYTHONPATH alone makes interface="velmora" known to python-can.
file(GLOB python_registration ${SOURCE_DIR}/python/velmora_can-*.dist-info)
file(COPY ${SOURCE_DIR}/python/velmora_can ${python_registration} ${SOURCE_DIR}/python/pyproject.toml
    DESTINATION ${linux}/python PATTERN __pycache__ EXCLUDE PATTERN *.pyc EXCLUDE)
copy_files(${linux}/examples ${SOURCE_DIR}/examples/send_receive.c)
# Wireshark's extcap launcher, for a link from Wireshark's extcap folder.
file(COPY ${SOURCE_DIR}/tools/extcap/velmora-extcap DESTINATION ${linux}/lib/wireshark/extcap
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
copy_files(${linux} ${SOURCE_DIR}/README.md ${SOURCE_DIR}/LICENSE)

# Windows: what goes beside an application at the top, the emulator in its
# own folder so that it never stands in for the vendor's driver.
set(windows_name velmora-${VERSION}-windows-x64)
set(windows ${stage}/${windows_name})
copy_files(${windows} ${WINDOWS_DIR}/bin/Velmora64.dll ${WINDOWS_DIR}/lib/libVelmora64.dll.a
    ${SOURCE_DIR}/src/api/Velmora64.def ${WINDOWS_DIR}/bin/velmora.exe ${SOURCE_DIR}/tools/extcap/velmora-extcap.bat
    ${SOURCE_DIR}/README.md ${SOURCE_DIR}/LICENSE)
copy_files(${windows}/include ${SOURCE_DIR}/include/velmora.h)
copy_files(${windows}/emulator ${WINDOWS_DIR}/bin/emulator/CHUSBDLL64.dll ${SOURCE_DIR}/emulator/README.md)
copy_files(${windows}/examples ${SOURCE_DIR}/examples/send_receive.c)
# The python package and its registration at the top, beside Velmora64.dll,
# where the package's library search looks.
file(COPY ${SOURCE_DIR}/python/velmora_can ${python_registration}
    DESTINATION ${windows} PATTERN __pycache__ EXCLUDE PATTERN *.pyc EXCLUDE)

file(MAKE_DIRECTORY ${DIST_DIR})
file(GLOB old_debs ${DIST_DIR}/velmora_*.deb)
file(REMOVE ${DIST_DIR}/${linux_name}.tar.gz ${DIST_DIR}/${windows_name}.zip ${old_debs})
# The Debian package: the Linux tree's install rules under /usr.
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${LINUX_DIR}/CPackConfig.cmake -B ${stage}/deb
    OUTPUT_VARIABLE deb_output ERROR_VARIABLE deb_output RESULT_VARIABLE deb_result)
file(GLOB deb ${stage}/deb/velmora_${VERSION}_*.deb)
if(NOT deb_result EQUAL 0 OR NOT deb)
    message(FATAL_ERROR "the Debian package was not made:\n${deb_output}")
endif()
file(COPY ${deb} DESTINATION ${DIST_DIR})
get_filename_component(deb_name ${deb} NAME)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${DIST_DIR}/${linux_name}.tar.gz ${linux_name}
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE linux_result)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${DIST_DIR}/${windows_name}.zip --format=zip ${windows_name}
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE windows_result)
if(NOT linux_result EQUAL 0 OR NOT windows_result EQUAL 0)
    message(FATAL_ERROR "packing failed")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "${DIST_DIR}/${linux_name}.tar.gz")
message(STATUS "${DIST_DIR}/${deb_name}")
message(STATUS "${DIST_DIR}/${windows_name}.zip")
