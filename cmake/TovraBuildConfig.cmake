# Writes core/app/build_config.hpp.in out with the build's settings. Kept apart so that a script
# test can check what a non-development build embeds.
set(TOVRA_BUILD_CONFIG_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../core/app/build_config.hpp.in)

function(tovra_write_build_config out)
    if(TOVRA_DEV_BUILD)
        set(TOVRA_FRPC_DEV_DIR "${CMAKE_SOURCE_DIR}")
    else()
        set(TOVRA_FRPC_DEV_DIR "")
    endif()
    configure_file(${TOVRA_BUILD_CONFIG_TEMPLATE} ${out} @ONLY)
endfunction()
