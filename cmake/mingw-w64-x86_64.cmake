# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread
# and std::mutex work). Programs link the C and C++ runtimes statically and need no DLL beside
# them. Test programs run through Wine (cmake/wine-run.sh) when one is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJCOPY ${triple}-objcopy)

# Libraries and headers only from the toolchain and the project's own prefix of Windows
# dependencies (GoogleTest built by scripts/setup-windows.sh), never from the Linux system.
get_filename_component(_tovra_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} "${_tovra_root}/build/windows-deps")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
    UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TOVRA_WINE NAMES wine64 wine)
if(TOVRA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${_tovra_root}/cmake/wine-run.sh")
endif()
