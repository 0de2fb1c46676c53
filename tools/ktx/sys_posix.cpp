// The operating-system calls of the tool that differ by system: POSIX.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include "ktx.h"
#include "sys.h"

namespace ktx {

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void Nap(uint32_t us) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    nanosleep(&ts, nullptr);  // a signal ends it early, as it should
}

bool IsTerminal(int fd) { return isatty(fd) != 0; }

int TerminalColumns(int fd) {
    winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void InstallStopHandlers() {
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
}

int32_t StopCheckMs(int32_t ms) { return ms; }

void TightenSleeps() {
#if defined(PR_SET_TIMERSLACK)
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // 1 ns: the least the kernel takes
#endif
}

bool MakeTempDir(std::string *path) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ktx-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;
    *path = buf.data();
    return true;
}

std::vector<std::string> ListFiles(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

bool RemoveDir(const std::string &dir) { return rmdir(dir.c_str()) == 0; }

bool RenameOver(const std::string &from, const std::string &to) { return std::rename(from.c_str(), to.c_str()) == 0; }

int ProcessId() { return static_cast<int>(getpid()); }

namespace {
int g_GuardPipe = -1;  // the write end; the guard reads the other
pid_t g_Guard = -1;
}  // namespace

bool GuardStart(void (*onKilled)(void *), void *arg) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    fflush(nullptr);  // nothing buffered twice
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[1]);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(sig, &ign, nullptr);
        // A byte: the tool ends by itself. End of file without one: it died.
        char c = 0;
        ssize_t n;
        do {
            n = read(fds[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) onKilled(arg);
        _exit(0);
    }
    close(fds[0]);
    g_GuardPipe = fds[1];
    g_Guard = pid;
    return true;
}

void GuardRelease() {
    if (g_Guard < 0) return;
    const char done = 'q';
    ssize_t n;
    do {
        n = write(g_GuardPipe, &done, 1);
    } while (n < 0 && errno == EINTR);
    close(g_GuardPipe);
    int status = 0;
    while (waitpid(g_Guard, &status, 0) < 0 && errno == EINTR) {
    }
    g_GuardPipe = -1;
    g_Guard = -1;
}

bool MakeDirectory(const std::string &path) { return mkdir(path.c_str(), 0777) == 0 || IsDirectory(path); }

bool TerminalControls() { return true; }

int TerminalRows(int fd) {
    winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return 24;
}

bool IsSeparator(char c) { return c == '/'; }

bool IsAbsolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

}  // namespace ktx
