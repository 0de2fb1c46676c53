// Win32 side of the platform layer: the classic kernel calls a 32-bit Windows
// DLL of this kind has always made (global memory blocks, the _l* file calls,
// GetTickCount, GetLocalTime), with the same invariants as the POSIX side so the
// engine behaves identically: a handle is never 0, '/' and '\' both separate
// path parts, a directory is no file to send, and a position or length beyond
// what a signed 32-bit value holds is refused (-1) rather than wrapped.
//
// Messages are formatted by format.cpp on both platforms (wsprintfA stops at
// 1024 characters and has no "(null)" for a null string).
#include <windows.h>

#include <cstring>

#include "platform.h"

namespace {

constexpr UINT kZeroInit = GMEM_ZEROINIT;        // fixed memory, zero-filled (0x0040)
constexpr int kOpenRead = OF_READ | OF_SHARE_DENY_WRITE;  // 0x20: others may read, not change it

uint32_t Win32TickCount() { return GetTickCount(); }

void Win32Yield() { Sleep(0); }

void *Win32BlockAlloc(uint32_t size, uintptr_t *handle) {
    HGLOBAL h = GlobalAlloc(kZeroInit, size);
    void *p = h ? GlobalLock(h) : nullptr;
    if (h && !p) {
        GlobalFree(h);
        h = nullptr;
    }
    *handle = reinterpret_cast<uintptr_t>(h);
    return p;
}

void Win32BlockFree(void *block, uintptr_t handle) {
    HGLOBAL h = reinterpret_cast<HGLOBAL>(handle);
    if (!h) h = GlobalHandle(block);
    if (!h) return;
    GlobalUnlock(h);
    GlobalFree(h);
}

// The path with '/' turned into '\', into native (1024 bytes); false when it is
// longer than any path the library builds.
bool NativePath(const char *path, char (&native)[1024]) {
    size_t n = 0;
    for (; path[n] && n + 1 < sizeof native; n++) native[n] = path[n] == '/' ? '\\' : path[n];
    native[n] = '\0';
    return path[n] == '\0' && n > 0;
}

int32_t Win32FileOpenRead(const char *path) {
    char native[1024];
    if (!NativePath(path, native)) return -1;
    DWORD attributes = GetFileAttributesA(native);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
    HFILE h = _lopen(native, kOpenRead);
    return h == HFILE_ERROR || h == 0 ? -1 : static_cast<int32_t>(h);
}

// The last part of a path names a device (CON, PRN, AUX, NUL, COM1..9,
// LPT1..9, with any extension, either case): creating it would open the device.
bool NamesDevice(const char *native) {
    const char *base = native;
    for (const char *p = native; *p; p++)
        if (*p == '\\' || *p == ':') base = p + 1;
    char stem[5] = {0, 0, 0, 0, 0};
    size_t n = 0;
    for (; base[n] && base[n] != '.' && n < 5; n++) stem[n < 4 ? n : 4] = static_cast<char>(base[n] & ~0x20);
    if (base[n] && base[n] != '.') return false;  // longer than any device name
    if (n == 3) {
        static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
        for (const char *d : kDevices)
            if (memcmp(stem, d, 3) == 0) return true;
        return false;
    }
    return n == 4 && (memcmp(stem, "COM", 3) == 0 || memcmp(stem, "LPT", 3) == 0) && base[3] >= '1' && base[3] <= '9';
}

int32_t Win32FileCreate(const char *path) {
    char native[1024];
    if (!NativePath(path, native)) return -1;
    if (NamesDevice(native)) return -1;
    HFILE h = _lcreat(native, 0);
    return h == HFILE_ERROR || h == 0 ? -1 : static_cast<int32_t>(h);
}

int32_t Win32FileRead(int32_t file, void *buffer, int32_t count) {
    if (count < 0 || file <= 0) return -1;
    if (count == 0) return 0;
    UINT n = _lread(static_cast<HFILE>(file), buffer, static_cast<UINT>(count));
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

int32_t Win32FileWrite(int32_t file, const void *buffer, int32_t count) {
    if (count < 0 || file <= 0) return -1;
    // _lwrite of 0 bytes cuts the file at the current position: never ask it that.
    if (count == 0) return 0;
    UINT n = _lwrite(static_cast<HFILE>(file), static_cast<LPCCH>(buffer), static_cast<UINT>(count));
    if (n == static_cast<UINT>(HFILE_ERROR) || n == 0) return -1;
    return static_cast<int32_t>(n);
}

int32_t Win32FileSeek(int32_t file, int32_t offset, int32_t origin) {
    if (file <= 0) return -1;
    int how = origin == 0 ? FILE_BEGIN : origin == 1 ? FILE_CURRENT : FILE_END;
    LONG pos = _llseek(static_cast<HFILE>(file), offset, how);
    if (pos == HFILE_ERROR) return -1;
    // _llseek answers the low 32 bits only (Wine does not refuse a position past
    // 4 GiB as Windows does): the whole position decides.
    LARGE_INTEGER zero{}, whole{};
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
    if (!SetFilePointerEx(h, zero, &whole, FILE_CURRENT)) return -1;
    return whole.QuadPart < 0 || whole.QuadPart > 0x7fffffff ? -1 : static_cast<int32_t>(whole.QuadPart);
}

int32_t Win32FileClose(int32_t file) {
    if (file <= 0) return -1;
    return _lclose(static_cast<HFILE>(file)) == HFILE_ERROR ? -1 : 0;
}

void Win32LocalTime(LocalTimeOfDay *out) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    out->Hour = t.wHour;
    out->Minute = t.wMinute;
    out->Second = t.wSecond;
    out->Millisecond = t.wMilliseconds;
}

int32_t Win32FileOpenAppend(const char *path) {
    char native[1024];
    if (!NativePath(path, native)) return -1;
    DWORD attributes = GetFileAttributesA(native);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
    HFILE h = _lopen(native, OF_WRITE | OF_SHARE_DENY_WRITE);
    if (h == HFILE_ERROR || h == 0) return -1;
    if (Win32FileSeek(static_cast<int32_t>(h), 0, 2) < 0) {
        _lclose(h);
        return -1;
    }
    return static_cast<int32_t>(h);
}

// FILETIME counts 100 ns steps from 1601; 1970 is 11644473600 s later.
constexpr uint64_t kEpochSteps = 116444736000000000ull;

uint32_t Win32FileTime(int32_t file) {
    if (file <= 0) return 0;
    FILETIME written;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
    if (!GetFileTime(h, nullptr, nullptr, &written)) return 0;
    uint64_t steps = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    if (steps < kEpochSteps) return 0;
    uint64_t seconds = (steps - kEpochSteps) / 10000000u;
    return seconds > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(seconds);
}

int32_t Win32FileSetTime(const char *path, uint32_t seconds) {
    char native[1024];
    if (!NativePath(path, native)) return -1;
    HANDLE h = CreateFileA(native, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    uint64_t steps = kEpochSteps + static_cast<uint64_t>(seconds) * 10000000u;
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(steps);
    t.dwHighDateTime = static_cast<DWORD>(steps >> 32);
    BOOL ok = SetFileTime(h, nullptr, nullptr, &t);
    CloseHandle(h);
    return ok ? 0 : -1;
}

int32_t Win32UtcOffset(uint32_t seconds) {
    // The zone's rules for that date (its summer time then), as the file
    // dialogs show a file's time.
    const uint64_t steps = kEpochSteps + static_cast<uint64_t>(seconds) * 10000000u;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(steps);
    ft.dwHighDateTime = static_cast<DWORD>(steps >> 32);
    SYSTEMTIME utc, local;
    FILETIME back;
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &back))
        return 0;
    const uint64_t localSteps = (static_cast<uint64_t>(back.dwHighDateTime) << 32) | back.dwLowDateTime;
    return static_cast<int32_t>((static_cast<int64_t>(localSteps) - static_cast<int64_t>(steps)) / 10000000);
}

int32_t Win32FileExists(const char *path) {
    char native[1024];
    if (!NativePath(path, native)) return 0;
    return GetFileAttributesA(native) != INVALID_FILE_ATTRIBUTES || NamesDevice(native) ? 1 : 0;
}

}  // namespace

const PlatformTable g_PlatDefault = {
    Win32TickCount, Win32Yield,     Win32BlockAlloc, Win32BlockFree, Win32FileOpenRead, Win32FileCreate,
    Win32FileRead,  Win32FileWrite, Win32FileSeek,   Win32FileClose, Win32LocalTime,    Win32FileOpenAppend,
    Win32FileTime,  Win32FileSetTime, Win32FileExists, Win32UtcOffset,
};

PlatformTable g_Plat = g_PlatDefault;
