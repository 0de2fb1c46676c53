// fcntl.h for the Windows test build: mingw's own, plus the one question the
// shared tests ask of a file handle, fcntl(handle, F_GETFD): is it still open?
// On Windows the library's handles are kernel handles (from _lopen/_lcreat), so
// the answer comes from GetHandleInformation (fcntl_win32.cpp).
#pragma once
#include_next <fcntl.h>

#ifndef F_GETFD
#define F_GETFD 1
#endif

// 0 for an open handle; -1 with errno EBADF for a closed one.
int fcntl(int handle, int command, ...);
