# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
# The posix thread model, because GoogleTest needs std::mutex (which the win32
# model of gcc 12 lacks); libgcc, libstdc++ and winpthread are all linked
# statically, so the DLLs and programs depend on system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KTV32_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KTV32_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KTV32_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KTV32_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${KTV32_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${KTV32_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KTV32_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
