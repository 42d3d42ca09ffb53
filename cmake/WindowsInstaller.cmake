# The per-user NSIS installer TOVRA_<version>_x64-setup.exe (target "installer"), made with
# makensis from tovra-cli.exe, the real frpc.exe and its licence, and the desktop app when this
# build has one.
find_program(TOVRA_MAKENSIS makensis)
set(TOVRA_FRP_DIR "${CMAKE_SOURCE_DIR}/build/frp" CACHE PATH "Where install-frp.sh put frp")
if(NOT TOVRA_MAKENSIS)
    message(STATUS "makensis not found: no installer target")
    return()
endif()
set(installer_name "TOVRA_${PROJECT_VERSION}_x64-setup.exe")
set(installer "${CMAKE_BINARY_DIR}/${installer_name}")
set(app_target "")
if(TARGET tovra)
    set(app_target tovra tovra-handover)
endif()
# makensis reads forward slashes in paths as well; the defines are passed as they are.
add_custom_command(OUTPUT ${installer}
    COMMAND ${TOVRA_MAKENSIS} -V2 -INPUTCHARSET UTF8
        -DVERSION=${PROJECT_VERSION}
        -DBIN_DIR=${CMAKE_BINARY_DIR}/bin
        -DFRP_LICENSE=${TOVRA_FRP_DIR}/LICENSE
        -DAPP_ICON=${CMAKE_SOURCE_DIR}/shell/resources/tovra.ico
        -DOUT_FILE=${installer}
        ${CMAKE_SOURCE_DIR}/packaging/windows/tovra.nsi
    DEPENDS tovra-cli ${app_target} ${CMAKE_SOURCE_DIR}/packaging/windows/tovra.nsi
        ${CMAKE_BINARY_DIR}/bin/frpc.exe ${TOVRA_FRP_DIR}/LICENSE
    COMMENT "Building ${installer_name}"
    VERBATIM)
add_custom_target(installer DEPENDS ${installer})
