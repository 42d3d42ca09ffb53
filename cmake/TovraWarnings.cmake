# Warnings and sanitizers applied to every target of the project (not to third-party code).
add_library(tovra_options INTERFACE)
target_compile_options(tovra_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wno-missing-field-initializers)
if(TOVRA_WERROR)
    target_compile_options(tovra_options INTERFACE -Werror)
endif()
if(TOVRA_SANITIZE)
    target_compile_options(tovra_options INTERFACE -fsanitize=address,undefined
        -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(tovra_options INTERFACE -fsanitize=address,undefined)
endif()

# tovra_glob_sources(<out-var> <dir>): the .cpp files of a folder and of its own platform
# subfolder (posix/ on POSIX systems, windows/ on Windows), so per-OS code is picked by CMake
# rather than by #ifdefs in shared logic.
function(tovra_glob_sources out dir)
    file(GLOB common CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(WIN32)
        file(GLOB_RECURSE os CONFIGURE_DEPENDS ${dir}/windows/*.cpp)
    else()
        file(GLOB_RECURSE os CONFIGURE_DEPENDS ${dir}/posix/*.cpp)
    endif()
    set(${out} ${common} ${os} PARENT_SCOPE)
endfunction()
