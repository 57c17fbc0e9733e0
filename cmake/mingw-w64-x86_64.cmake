# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-threads flavour, which std::thread
# and std::mutex need). Use: cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVRI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVRI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVRI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVRI_MINGW_TRIPLE}-windres)

# Only the cross sysroot holds libraries and headers for this target; programs still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVRI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run under Wine from the build folder: bring the C++ runtime and winpthread inside
# each .exe rather than copying their DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Ctest starts the test programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
