// The narrow platform layer: every call the library makes to the operating system
// goes through the table g_Plat, so tests can swap an entry (a fake clock, an
// allocation that fails) and a Win32 build supplies its own implementation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct LocalTimeOfDay {
    int32_t Hour, Minute, Second, Millisecond;
};

struct PlatformTable {
    // Milliseconds of a monotonic clock, unsigned 32 bits: it wraps every 2^32 ms.
    uint32_t (*TickCount)();
    // Give up the rest of the time slice (a zero-length sleep).
    void (*Yield)();
    // A zero-filled block of size bytes, or null. *handle names it for BlockFree.
    void *(*BlockAlloc)(uint32_t size, uintptr_t *handle);
    void (*BlockFree)(void *block, uintptr_t handle);
    // Files by integer handle; every call answers a negative number on failure and
    // a handle is never 0. Both '/' and '\' separate path parts.
    int32_t (*FileOpenRead)(const char *path);
    int32_t (*FileCreate)(const char *path);
    int32_t (*FileRead)(int32_t file, void *buffer, int32_t count);
    int32_t (*FileWrite)(int32_t file, const void *buffer, int32_t count);
    // origin 0 start, 1 current, 2 end; answers the new position or -1.
    int32_t (*FileSeek)(int32_t file, int32_t offset, int32_t origin);
    int32_t (*FileClose)(int32_t file);
    void (*LocalTime)(LocalTimeOfDay *out);
    // An existing file opened for writing at its end, without cutting it (a
    // resumed transfer); a negative number when there is none.
    int32_t (*FileOpenAppend)(const char *path);
    // Modification time of an open file in seconds since 1970 (UTC), 0 when unknown.
    uint32_t (*FileTime)(int32_t file);
    // Sets a closed file's modification time (seconds since 1970, UTC); 0 or -1.
    int32_t (*FileSetTime)(const char *path, uint32_t seconds);
    // 1 when something (a file, a folder, a link) has this name, else 0.
    int32_t (*FileExists)(const char *path);
    // Seconds east of UTC that local time stood at, at the instant given in
    // seconds since 1970 (UTC): the zone and its summer time then, not now.
    int32_t (*UtcOffset)(uint32_t seconds);
};

// What separates the parts of a path on this platform, and whether its file
// names are told apart by ASCII case. Both platforms' file calls take '\' as
// well as '/' (the directory a port is given ends in '\'), so a name from the
// line is cut at both everywhere; ':' names a drive only on Windows.
#if defined(_WIN32)
constexpr const char *kNameSeparators = "/\\:";
constexpr bool kFoldNameCase = true;
#else
constexpr const char *kNameSeparators = "/\\";
constexpr bool kFoldNameCase = false;
#endif

extern PlatformTable g_Plat;
// The table as the platform provides it, so a test can put back what it replaced.
extern const PlatformTable g_PlatDefault;

// printf-style formatting into buffer (always terminated when size > 0) with the
// meanings the messages rely on: %d, %ld, %u and %x take a 32-bit value (so %x of a
// sign-extended byte prints ffffff80), %c a byte, %s a string ("(null)" for null),
// widths and the '-' and '0' flags. Returns the characters written.
int32_t PlatFormat(char *buffer, size_t size, const char *format, ...);
int32_t PlatFormatV(char *buffer, size_t size, const char *format, va_list args);
