// POSIX side of the platform layer.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

uint32_t PosixTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void PosixYield() { sched_yield(); }

void *PosixBlockAlloc(uint32_t size, uintptr_t *handle) {
    void *p = calloc(1, size);
    *handle = reinterpret_cast<uintptr_t>(p);
    return p;
}

void PosixBlockFree(void *block, uintptr_t) { free(block); }

// A record treats a handle above 0 as an open file, so descriptor 0 (free when the
// program closed its standard input) is moved higher.
int32_t KeepAboveZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Windows names use '\' as well as '/'; both separate path parts here. False
// for a path longer than any the library builds.
bool NativePath(const char *path, char (&native)[1024]) {
    size_t n = 0;
    for (; path[n] && n + 1 < sizeof native; n++) native[n] = path[n] == '\\' ? '/' : path[n];
    native[n] = '\0';
    return path[n] == '\0';
}

int32_t OpenPath(const char *path, int flags) {
    char native[1024];
    if (!NativePath(path, native)) return -1;
    int fd;
    do fd = open(native, flags | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    return KeepAboveZero(fd);
}

// A directory opens for reading on POSIX; it is no file to send.
int32_t PosixFileOpenRead(const char *path) {
    int32_t fd = OpenPath(path, O_RDONLY);
    struct stat st;
    if (fd > 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}
int32_t PosixFileCreate(const char *path) { return OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC); }

// A handle is above 0; 0 means "no file" to a record. Refusing it here keeps a
// stray 0 from reaching descriptor 0, the line itself under `ktx -l -`.
bool NoFile(int32_t file) { return file <= 0; }

int32_t PosixFileRead(int32_t file, void *buffer, int32_t count) {
    if (NoFile(file) || count < 0) return -1;
    int32_t done = 0;
    while (done < count) {  // a read may return less than asked before the end
        ssize_t n = read(file, static_cast<char *>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? done : -1;
        if (n == 0) break;
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t PosixFileWrite(int32_t file, const void *buffer, int32_t count) {
    if (NoFile(file) || count < 0) return -1;
    int32_t done = 0;
    while (done < count) {
        ssize_t n = write(file, static_cast<const char *>(buffer) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? done : -1;
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t PosixFileSeek(int32_t file, int32_t offset, int32_t origin) {
    if (NoFile(file)) return -1;
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    off_t pos = lseek(file, offset, whence);
    // A position beyond what 32 bits hold cannot be answered truthfully.
    if (pos < 0 || pos > 0x7fffffff) return -1;
    return static_cast<int32_t>(pos);
}

int32_t PosixFileClose(int32_t file) { return !NoFile(file) && close(file) == 0 ? 0 : -1; }

void PosixLocalTime(LocalTimeOfDay *out) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    out->Hour = local.tm_hour;
    out->Minute = local.tm_min;
    out->Second = local.tm_sec;
    out->Millisecond = static_cast<int32_t>(tv.tv_usec / 1000);
}

int32_t PosixFileOpenAppend(const char *path) {
    int32_t fd = OpenPath(path, O_WRONLY);
    struct stat st;
    if (fd > 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_END) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

uint32_t PosixFileTime(int32_t file) {
    struct stat st;
    if (NoFile(file) || fstat(file, &st) != 0 || st.st_mtime < 0) return 0;
    return static_cast<uint32_t>(st.st_mtime);
}

int32_t PosixFileSetTime(const char *path, uint32_t seconds) {
    int32_t fd = OpenPath(path, O_WRONLY);
    if (fd < 0) return -1;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // access time as it is
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    int r = futimens(fd, times);
    close(fd);
    return r == 0 ? 0 : -1;
}

int32_t PosixUtcOffset(uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t PosixFileExists(const char *path) {
    struct stat st;
    char native[1024];
    return path && path[0] && NativePath(path, native) && lstat(native, &st) == 0 ? 1 : 0;
}

}  // namespace

const PlatformTable g_PlatDefault = {
    PosixTickCount, PosixYield,     PosixBlockAlloc, PosixBlockFree,      PosixFileOpenRead, PosixFileCreate,
    PosixFileRead,  PosixFileWrite, PosixFileSeek,   PosixFileClose,      PosixLocalTime,    PosixFileOpenAppend,
    PosixFileTime,  PosixFileSetTime, PosixFileExists, PosixUtcOffset,
};

PlatformTable g_Plat = g_PlatDefault;
