// The operating-system calls of the tool, kept in one place so the rest reads the
// same on every system.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "ktx.h"

namespace ktx {

namespace {

volatile std::sig_atomic_t g_StopSignal = 0;

extern "C" void OnStopSignal(int sig) {
    // Only the flag: the main loop aborts the transfer, cancels the peer and
    // restores the line, none of which may happen inside a handler.
    g_StopSignal = sig;
}

}  // namespace

uint64_t NowMs() {
#ifdef _WIN32
    return GetTickCount64();
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
#endif
}

void Nap(uint32_t us) {
#ifdef _WIN32
    Sleep(us < 1000 ? 1 : us / 1000);
#else
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    nanosleep(&ts, nullptr);  // a signal ends it early, as it should
#endif
}

bool IsTerminal(int fd) {
#ifdef _WIN32
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

int TerminalColumns(int fd) {
#ifdef _WIN32
    (void)fd;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
#else
    winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
#endif
}

void InstallStopHandlers() {
#ifdef _WIN32
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#else
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait on the line ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
#endif
}

int StopSignal() { return g_StopSignal; }

bool MakeTempDir(std::string *path) {
#ifdef _WIN32
    char base[MAX_PATH];
    DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n >= sizeof base) return false;
    for (int i = 0; i < 100; i++) {
        std::string p = std::string(base) + "ktx-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(GetTickCount() + static_cast<DWORD>(i));
        if (_mkdir(p.c_str()) == 0) {
            *path = p;
            return true;
        }
    }
    return false;
#else
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ktx-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;
    *path = buf.data();
    return true;
#endif
}

void RemoveFiles(const std::string &dir, const std::vector<std::string> &names) {
    for (const std::string &n : names) std::remove(JoinPath(dir, n).c_str());
}

std::vector<std::string> ListFiles(const std::string &dir) {
    std::vector<std::string> names;
#ifdef _WIN32
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string n = fd.cFileName;
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
#else
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
#endif
    return names;
}

bool RemoveDir(const std::string &dir) {
#ifdef _WIN32
    return _rmdir(dir.c_str()) == 0;
#else
    return rmdir(dir.c_str()) == 0;
#endif
}

bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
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

namespace {
bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}
}  // namespace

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

bool IsAbsolute(const std::string &path) {
#ifdef _WIN32
    return (!path.empty() && IsSeparator(path[0])) || (path.size() > 1 && path[1] == ':');
#else
    return !path.empty() && path[0] == '/';
#endif
}

}  // namespace ktx
