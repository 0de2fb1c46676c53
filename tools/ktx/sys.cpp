// The operating-system calls of the tool that read the same on every system; the
// rest are in sys_posix.cpp and sys_win32.cpp.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <sys/types.h>

#include "ktx.h"
#include "sys.h"

namespace ktx {

namespace {
volatile std::sig_atomic_t g_StopSignal = 0;
}  // namespace

extern "C" void OnStopSignal(int sig) {
    // Only the flag: the main loop aborts the transfer, cancels the peer and
    // restores the line, none of which may happen inside a handler.
    g_StopSignal = sig;
}

int StopSignal() { return g_StopSignal; }

std::string ClockTime() {
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::tm *local = std::localtime(&t);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local ? local->tm_hour : 0, local ? local->tm_min : 0,
                  local ? local->tm_sec : 0, ms);
    return text;
}

int64_t WallMs() {
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void RemoveFiles(const std::string &dir, const std::vector<std::string> &names) {
    for (const std::string &n : names) std::remove(JoinPath(dir, n).c_str());
}

bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

std::string UnsendableReason(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if ((st.st_mode & S_IFMT) == S_IFDIR) return std::strerror(EISDIR);
    // A FIFO or a device has no size to announce, and may never end.
    if ((st.st_mode & S_IFMT) != S_IFREG) return "not a regular file";
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return std::strerror(errno);
    std::fclose(f);
    return "";
}

int64_t FileSizeOf(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool ReadWholeFile(const std::string &path, std::string *bytes) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

std::string BaseName(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1])) end--;
    size_t start = end;
    while (start > 0 && !IsSeparator(path[start - 1])) start--;
    return path.substr(start, end - start);
}

std::string DirName(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1])) end--;
    size_t cut = end;
    while (cut > 0 && !IsSeparator(path[cut - 1])) cut--;
    if (cut == 0) return "";
    size_t dirEnd = cut;
    while (dirEnd > 1 && IsSeparator(path[dirEnd - 1])) dirEnd--;
    return path.substr(0, dirEnd);
}

std::string JoinPath(const std::string &dir, const std::string &name) {
    if (dir.empty() || IsAbsolute(name)) return name;
    if (IsSeparator(dir.back())) return dir + name;
    return dir + "/" + name;
}

}  // namespace ktx
