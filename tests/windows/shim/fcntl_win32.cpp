// See fcntl.h beside this file.
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "fcntl.h"

int fcntl(int handle, int command, ...) {
    DWORD flags = 0;
    if (command == F_GETFD && GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)), &flags))
        return 0;
    errno = EBADF;
    return -1;
}
