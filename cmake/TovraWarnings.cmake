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

# A shipped build carries neither the folder it was built in (a user reading the binary learns
# nothing of the build machine, and no path of it can be taken for a place to look in) nor its
# debug symbols, which are kept apart in <build>/symbols for reading a crash later.
option(TOVRA_SPLIT_SYMBOLS "Strip the shipped programs and keep their symbols in symbols/" OFF)
if(TOVRA_SPLIT_SYMBOLS)
    add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
        -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endif()
# tovra_ship(<target>): with TOVRA_SPLIT_SYMBOLS, after each link the symbols go to
# symbols/<file>.debug and the program is stripped, with a link to that file for a debugger.
function(tovra_ship target)
    if(NOT TOVRA_SPLIT_SYMBOLS)
        return()
    endif()
    set(debug_file ${CMAKE_BINARY_DIR}/symbols/$<TARGET_FILE_NAME:${target}>.debug)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/symbols
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
        COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()
