#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef KTX_BIN
#define KTX_BIN "ktx"
#endif

namespace ktxtest {

namespace {

void RemoveTree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") RemoveTree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

int StatusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string KtxPath() {
    const char *env = std::getenv("KTX_BIN");
    return env && *env ? env : KTX_BIN;
}

pid_t Spawn(const std::vector<std::string> &argv, int in, int out, int err, const std::string &cwd, const Env &env) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // In the child: only async-signal-safe calls until exec.
        int fds[3] = {in, out, err};
        int moved[3];
        for (int i = 0; i < 3; i++) moved[i] = fds[i] >= 0 ? fcntl(fds[i], F_DUPFD, 10) : -1;
        int devnull = open("/dev/null", O_RDWR);
        for (int i = 0; i < 3; i++) dup2(moved[i] >= 0 ? moved[i] : devnull, i);
        long maxfd = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < maxfd && fd < 4096; fd++) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int WaitChild(pid_t pid, int timeoutMs) {
    const uint64_t until = NowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) return StatusOf(raw);
        if (r < 0 && errno != EINTR) return -1;
        if (NowMs() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            return -1;
        }
        usleep(5000);
    }
}

int PollChild(pid_t pid) {
    int raw = 0;
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return StatusOf(raw);
    return r == 0 ? -2 : -1;
}

Outcome RunKtx(const std::vector<std::string> &args, int timeoutMs, const std::string &input, const Env &env) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {KtxPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = Spawn(argv, in[0], out[1], err[1], "", env);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) WriteAll(in[1], input);
    close(in[1]);

    Outcome o;
    const uint64_t until = NowMs() + static_cast<uint64_t>(timeoutMs);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && NowMs() < until) {
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        int n = poll(p, 2, 50);
        if (n < 0 && errno != EINTR) break;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? o.Out : o.Err).append(buf, static_cast<size_t>(got));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    uint64_t now = NowMs();
    o.Status = WaitChild(pid, now < until ? static_cast<int>(until - now) : 0);
    return o;
}

PairOutcome RunPair(const std::vector<std::string> &a, const std::string &cwdA, const std::vector<std::string> &b,
                    const std::string &cwdB, int timeoutMs) {
    TempDir logs;
    int ab[2], ba[2];
    if (pipe(ab) || pipe(ba)) throw std::runtime_error("pipe failed");
    int errA = open((logs / "a.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errB = open((logs / "b.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pa = Spawn(a, ba[0], ab[1], errA, cwdA);
    pid_t pb = Spawn(b, ab[0], ba[1], errB, cwdB);
    close(ab[0]);
    close(ab[1]);
    close(ba[0]);
    close(ba[1]);
    close(errA);
    close(errB);
    PairOutcome o;
    const uint64_t start = NowMs();
    o.StatusA = WaitChild(pa, timeoutMs);
    uint64_t spent = NowMs() - start;
    o.StatusB = WaitChild(pb, spent < static_cast<uint64_t>(timeoutMs) ? timeoutMs - static_cast<int>(spent) : 1);
    o.ErrA = ReadFile(logs / "a.err");
    o.ErrB = ReadFile(logs / "b.err");
    return o;
}

std::string ReadFor(int fd, size_t want, int timeoutMs) {
    std::string got;
    const uint64_t until = NowMs() + static_cast<uint64_t>(timeoutMs);
    while (got.size() < want) {
        uint64_t now = NowMs();
        if (now >= until) break;
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(until - now));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[4096];
        size_t room = want - got.size() < sizeof buf ? want - got.size() : sizeof buf;
        ssize_t r = read(fd, buf, room);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void WriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ktxtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string RandomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

void WriteFile(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string ReadFile(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

std::string Padded(const std::string &bytes) {
    size_t packets = bytes.empty() ? 1 : (bytes.size() + 127) / 128;
    return bytes + std::string(packets * 128 - bytes.size(), '\x1a');
}

bool Have(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t i = 0;
    while (i <= dirs.size()) {
        size_t j = dirs.find(':', i);
        if (j == std::string::npos) j = dirs.size();
        std::string candidate = dirs.substr(i, j - i) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        i = j + 1;
    }
    return false;
}

uint16_t Crc16(const std::string &bytes) {
    uint16_t crc = 0;
    for (unsigned char c : bytes) {
        crc = static_cast<uint16_t>(crc ^ (c << 8));
        for (int i = 0; i < 8; i++) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string Packet(int block, const std::string &data, size_t size) {
    std::string d = data.substr(0, size);
    d.append(size - d.size(), '\x1a');
    std::string p;
    p += static_cast<char>(size == 1024 ? 0x02 : 0x01);
    p += static_cast<char>(block & 0xff);
    p += static_cast<char>(255 - (block & 0xff));
    p += d;
    uint16_t crc = Crc16(d);
    p += static_cast<char>(crc >> 8);
    p += static_cast<char>(crc & 0xff);
    return p;
}

PeerCommands LrzszCommands(bool ktxSends, const std::string &protocol, const std::vector<std::string> &options,
                           std::vector<std::string> peer, const std::vector<std::string> &names, bool batch,
                           const TempDir &src, const TempDir &out) {
    PeerCommands c;
    c.Ktx = {KtxPath(), ktxSends ? "send" : "recv"};
    c.Ktx.insert(c.Ktx.end(), options.begin(), options.end());
    c.Ktx.insert(c.Ktx.end(), {"-l", "-", "-P", protocol});
    if (ktxSends) {
        for (const std::string &n : names) c.Ktx.push_back(src / n);
        if (!batch) peer.push_back(names[0]);
    } else {
        for (const std::string &n : names) peer.push_back(n);
        if (batch) {
            c.Ktx.push_back("-d");
            c.Ktx.push_back(out.Path());
        } else {
            c.Ktx.push_back(out / names[0]);
        }
    }
    c.Peer = peer;
    return c;
}

void MakeDirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void FakeSerialMachine(const TempDir &root, const std::vector<std::string> &more) {
    MakeDirs(root / "dev/serial/by-id");
    std::vector<std::string> nodes = {"ttyUSB0", "ttyS0", "ttyS1"};
    nodes.insert(nodes.end(), more.begin(), more.end());
    for (const std::string &n : nodes) mkfifo((root / ("dev/" + n)).c_str(), 0644);
    symlink("../../ttyUSB0", (root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str());

    // A USB adapter: interface under the device that carries product and maker.
    std::string usb = root / "sys/devices/pci0000:00/usb1/1-1";
    MakeDirs(usb + "/1-1:1.0/ttyUSB0");
    MakeDirs(root / "sys/bus/usb-serial/drivers/ftdi_sio");
    WriteFile(usb + "/product", "FT232R USB UART\n");
    WriteFile(usb + "/manufacturer", "FTDI\n");
    WriteFile(usb + "/serial", "A50285BI\n");
    WriteFile(usb + "/idVendor", "0403\n");
    WriteFile(usb + "/idProduct", "6001\n");
    symlink((root / "sys/bus/usb-serial/drivers/ftdi_sio").c_str(), (usb + "/1-1:1.0/ttyUSB0/driver").c_str());
    MakeDirs(root / "sys/class/tty/ttyUSB0");
    symlink((usb + "/1-1:1.0/ttyUSB0").c_str(), (root / "sys/class/tty/ttyUSB0/device").c_str());
    // Built-in UARTs: one that answered at boot (type 4) and a placeholder (type 0).
    MakeDirs(root / "sys/class/tty/ttyS0");
    MakeDirs(root / "sys/class/tty/ttyS1");
    WriteFile(root / "sys/class/tty/ttyS0/type", "4\n");
    WriteFile(root / "sys/class/tty/ttyS1/type", "0\n");
}

}  // namespace ktxtest
