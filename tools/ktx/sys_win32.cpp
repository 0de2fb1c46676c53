// The operating-system calls of the tool that differ by system: Windows.
#include <csignal>
#include <cstdlib>

#include <direct.h>
#include <io.h>
#include <windows.h>

#include "ktx.h"
#include "sys.h"

namespace ktx {

uint64_t NowMs() { return GetTickCount64(); }

void Nap(uint32_t us) { Sleep(us < 1000 ? 1 : us / 1000); }

bool IsTerminal(int fd) { return _isatty(fd) != 0; }

namespace {
// The window of standard error's console, the one the progress bar and the
// table are drawn on, whatever descriptor the caller names; false without one.
bool ConsoleWindow(SMALL_RECT *window) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return false;
    *window = info.srWindow;
    return true;
}
}  // namespace

int TerminalColumns(int fd) {
    (void)fd;
    SMALL_RECT w;
    return ConsoleWindow(&w) ? w.Right - w.Left + 1 : 80;
}

void TightenSleeps() {}

int32_t StopCheckMs(int32_t ms) { return ms < 100 ? ms : 100; }

namespace {
// The console's events as the signals the main loops read: Ctrl-C as SIGINT,
// Ctrl-Break and the console's closing as SIGTERM. The handler runs on a thread
// of its own; it only records the stop, and the loop ends every line.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: OnStopSignal(SIGINT); return TRUE;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: OnStopSignal(SIGTERM); return TRUE;
        default: return FALSE;
    }
}
}  // namespace

void InstallStopHandlers() {
    // Windows has no SIGHUP, and no SIGPIPE: a closed pipe is a write error already.
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool MakeTempDir(std::string *path) {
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
}

std::vector<std::string> ListFiles(const std::string &dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string n = fd.cFileName;
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
}

bool RemoveDir(const std::string &dir) { return _rmdir(dir.c_str()) == 0; }

bool RenameOver(const std::string &from, const std::string &to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// No fork: a process ended from outside (TerminateProcess) goes unguarded.
bool GuardStart(void (*onKilled)(void *), void *arg) {
    (void)onKilled;
    (void)arg;
    return false;
}

void GuardRelease() {}

bool MakeDirectory(const std::string &path) { return _mkdir(path.c_str()) == 0 || IsDirectory(path); }

// A console takes cursor moves once asked to (Windows 10 and later); an older
// one, or a redirected handle, does not.
bool TerminalControls() {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int TerminalRows(int fd) {
    (void)fd;
    SMALL_RECT w;
    return ConsoleWindow(&w) ? w.Bottom - w.Top + 1 : 24;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A drive letter ("C:") counts as well as a leading separator.
bool IsAbsolute(const std::string &path) {
    return (!path.empty() && IsSeparator(path[0])) || (path.size() > 1 && path[1] == ':');
}

}  // namespace ktx
