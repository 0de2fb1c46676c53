// ktx on a line that does not open: the reason the system gave, with what to do
// about it, and exit status 1, for each way a line can fail; and the locks
// terminal programs honour, against flock(1) and against picocom (when
// installed) both ways.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "support.h"

using namespace ktxtest;

namespace {

// Waits (bounded) until /proc/locks lists a flock held by pid.
bool HoldsFlock(pid_t pid, int timeoutMs) {
    const std::string needle = " " + std::to_string(pid) + " ";
    const uint64_t until = NowMs() + static_cast<uint64_t>(timeoutMs);
    do {
        std::string locks = ReadFile("/proc/locks");
        for (size_t at = 0, end; at < locks.size(); at = end + 1) {
            end = locks.find('\n', at);
            if (end == std::string::npos) end = locks.size();
            std::string line = locks.substr(at, end - at);
            if (line.find("FLOCK") != std::string::npos && line.find("->") == std::string::npos &&
                line.find(needle) != std::string::npos)
                return true;
        }
        usleep(10000);
    } while (NowMs() < until);
    return false;
}

// A holder of the line as picocom and tio hold one: flock(1), which takes an
// exclusive flock on the path and keeps it while cat reads its standard input.
// Ended by closing that (in) and waiting for it.
pid_t HoldLine(const std::string &path, int *in) {
    int p[2];
    if (!Have("flock") || pipe(p) != 0) return -1;
    pid_t pid = Spawn({"flock", "-n", path, "cat"}, p[0], -1, -1);
    close(p[0]);
    *in = p[1];
    if (!HoldsFlock(pid, 5000)) {
        close(p[1]);
        WaitChild(pid, 5000);
        return -1;
    }
    return pid;
}

// What a case has to hand: a pty, a file and a TCP port nobody listens on.
struct OpenEnv {
    std::string Pty;
    std::string File;
    std::string Dir;
    int RefusedPort = 0;
    pid_t Holder = 0;  // the PID holding the pty, when the case holds it
};

struct OpenCase {
    const char *Label;
    std::function<std::string(const OpenEnv &)> Line;
    std::vector<std::string> Options;
    bool Held;          // flock(1) holds the pty
    bool AsNobody;      // ktx runs as user nobody (needs root)
    // The whole of standard error, {LINE} and {PID} standing for the line and
    // the holder's PID; with Fragment, how it begins.
    std::string Message;
    bool Fragment;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.Label; }

std::string Replace(std::string s, const std::string &what, const std::string &with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

const char *const kLines = "; ktx ports lists the lines";

const OpenCase kOpenCases[] = {
    {"MissingDevice", [](const OpenEnv &) { return std::string("/nonexistent/ttyKTX0"); }, {}, false, false,
     std::string("ktx: cannot open {LINE}: No such file or directory") + kLines + "\n", false},
    {"MissingDeviceVerbose", [](const OpenEnv &) { return std::string("/nonexistent/ttyKTX0"); }, {"-v"}, false, false,
     std::string("ktx: cannot open {LINE}: No such file or directory") + kLines + " [Hardware (-6), system error 2]\n",
     false},
    {"WindowsName", [](const OpenEnv &) { return std::string("COM3"); }, {}, false, false,
     std::string("ktx: cannot open {LINE}: No such file or directory (COM names Windows ports; serial devices here "
                 "are /dev/tty*)") +
         kLines + "\n",
     false},
    {"RegularFile", [](const OpenEnv &e) { return e.File; }, {}, false, false,
     "ktx: cannot open {LINE}: not a serial device (a regular file)\n", false},
    {"Directory", [](const OpenEnv &e) { return e.Dir; }, {}, false, false,
     "ktx: cannot open {LINE}: not a serial device (a directory)\n", false},
    {"ConnectionRefused", [](const OpenEnv &e) { return "tcp:127.0.0.1:" + std::to_string(e.RefusedPort); }, {}, false,
     false, "ktx: cannot open {LINE}: Connection refused\n", false},
    // "unknown host (...)", or "cannot look up the host (...)" without a name server.
    {"UnknownHost", [](const OpenEnv &) { return std::string("tcp:nosuchhost.invalid:23"); }, {}, false, false,
     "ktx: cannot open {LINE}: ", true},
    {"DescriptorNotOpen", [](const OpenEnv &) { return std::string("fd:7"); }, {}, false, false,
     "ktx: cannot open {LINE}: descriptor 7 is not open (Bad file descriptor)\n", false},
    {"MalformedName", [](const OpenEnv &) { return std::string("tcp:127.0.0.1"); }, {}, false, false,
     "ktx: cannot open {LINE}: not tcp:HOST:PORT (no port)\n", false},
    {"HeldByAnotherProgram", [](const OpenEnv &e) { return e.Pty; }, {}, true, false,
     "ktx: cannot open {LINE}: busy: held by PID {PID} (flock); quit that program, or run ktx from its transfer "
     "menu with -l -\n",
     false},
    {"NotInTheDevicesGroup", [](const OpenEnv &e) { return e.Pty; }, {}, false, true,
     "ktx: cannot open {LINE}: Permission denied (add yourself to the dialout group: sudo usermod -aG dialout $USER, "
     "then log in again)\n",
     false},
};

class OpenFailure : public ::testing::TestWithParam<OpenCase> {
  protected:
    void SetUp() override {
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        env_.Pty = name;
        env_.File = dir_ / "data.bin";
        env_.Dir = dir_.Path();
        WriteFile(env_.File, "data");
        // Bound, never listening: a connect is refused at once.
        bound_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(bound_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(bound_, reinterpret_cast<sockaddr *>(&a), &len);
        env_.RefusedPort = ntohs(a.sin_port);
    }
    void TearDown() override {
        close(master_);
        close(slave_);
        close(bound_);
    }
    int master_ = -1, slave_ = -1, bound_ = -1;
    TempDir dir_;
    OpenEnv env_;
};

TEST_P(OpenFailure, SaysWhyAndExitsOne) {
    const OpenCase &c = GetParam();
    int holderIn = -1;
    if (c.Held) {
        env_.Holder = HoldLine(env_.Pty, &holderIn);
        if (env_.Holder < 0) GTEST_SKIP() << "flock(1) is not installed, or took no lock";
    }
    std::vector<std::string> args = {"send", "-l", c.Line(env_)};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    args.push_back(env_.File);
    Outcome o;
    if (c.AsNobody) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the device to a group and run ktx outside it";
        const group *dialout = getgrnam("dialout");
        if (!dialout) GTEST_SKIP() << "no dialout group here";
        ASSERT_EQ(fchown(slave_, 0, dialout->gr_gid), 0);
        ASSERT_EQ(fchmod(slave_, 0660), 0);
        chmod(dir_.Path().c_str(), 0755);
        chmod(env_.File.c_str(), 0644);
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KtxPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!Have("setpriv")) GTEST_SKIP() << "setpriv is not installed";
        int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = Spawn(argv, -1, -1, err);
        close(err);
        o.Status = WaitChild(pid, 30000);
        o.Err = ReadFile(dir_ / "err");
    } else {
        o = RunKtx(args);
    }
    std::string want = Replace(Replace(c.Message, "{LINE}", c.Line(env_)), "{PID}", std::to_string(env_.Holder));
    EXPECT_EQ(o.Status, 1) << o.Err;
    if (c.Fragment) {
        EXPECT_EQ(o.Err.compare(0, want.size(), want), 0) << o.Err;
        EXPECT_NE(o.Err.find("host ("), std::string::npos) << o.Err;
    } else {
        EXPECT_EQ(o.Err, want);
    }
    if (c.Held) {
        EXPECT_EQ(PollChild(env_.Holder), -2) << "the holder was disturbed";
        close(holderIn);
        EXPECT_EQ(WaitChild(env_.Holder, 5000), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ktx, OpenFailure, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.Label); });

TEST(OpenFailureLog, TheLogSaysItToo) {
    TempDir dir;
    WriteFile(dir / "data.bin", "data");
    Outcome o = RunKtx({"send", "-l", "/nonexistent/ttyKTX0", "--log", dir / "log.txt", dir / "data.bin"});
    EXPECT_EQ(o.Status, 1) << o.Err;
    std::string log = ReadFile(dir / "log.txt");
    EXPECT_NE(log.find(" ktx: cannot open /nonexistent/ttyKTX0: No such file or directory; ktx ports lists the lines"),
              std::string::npos)
        << log;
}

// A terminal program that runs ktx as its transfer command hands over the line
// it holds on standard input and output: "-" takes no lock and is not refused.
TEST(OpenFailureLocks, StandardStreamsOfAHeldLineOpen) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    int holderIn = -1;
    pid_t holder = HoldLine(name, &holderIn);
    if (holder < 0) GTEST_SKIP() << "flock(1) is not installed, or took no lock";
    TempDir dir;
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = Spawn({KtxPath(), "recv", "-l", "-", "-P", "xmodem-crc", dir / "x.bin"}, slave, slave, err);
    close(err);
    EXPECT_EQ(ReadFor(master, 1, 5000), "C") << ReadFile(dir / "err");
    kill(pid, SIGINT);
    EXPECT_EQ(WaitChild(pid, 5000), 130) << ReadFile(dir / "err");
    close(holderIn);
    WaitChild(holder, 5000);
    close(master);
    close(slave);
}

TEST(OpenFailureLocks, PicocomAndKtxKeepOffEachOthersLine) {
    if (!Have("picocom")) GTEST_SKIP() << "picocom is not installed";
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    TempDir dir;
    WriteFile(dir / "data.bin", "data");

    // picocom holds the line: ktx is refused and names it. picocom runs in a
    // session of its own: on SIGTERM it signals its whole process group.
    int err = open((dir / "picocom.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t picocom = Spawn({"setsid", "picocom", "-q", "-x", "30000", name}, -1, -1, err);
    close(err);
    ASSERT_TRUE(HoldsFlock(picocom, 5000)) << ReadFile(dir / "picocom.err");
    Outcome o = RunKtx({"send", "-l", name, dir / "data.bin"});
    EXPECT_EQ(o.Status, 1);
    EXPECT_NE(o.Err.find("busy: held by PID " + std::to_string(picocom) + " (picocom)"), std::string::npos) << o.Err;
    EXPECT_EQ(PollChild(picocom), -2) << "picocom was disturbed: " << ReadFile(dir / "picocom.err");
    kill(picocom, SIGTERM);
    WaitChild(picocom, 5000);

    // ktx holds the line: picocom is refused.
    err = open((dir / "ktx.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t ktx = Spawn({KtxPath(), "recv", "-l", name, "-P", "xmodem-crc", dir / "x.bin"}, -1, -1, err);
    close(err);
    ASSERT_EQ(ReadFor(master, 1, 5000), "C") << ReadFile(dir / "ktx.err");
    err = open((dir / "picocom.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    picocom = Spawn({"setsid", "picocom", "-q", "-x", "30000", name}, -1, -1, err);
    close(err);
    EXPECT_EQ(WaitChild(picocom, 10000), 1);
    EXPECT_NE(ReadFile(dir / "picocom.err").find("cannot lock"), std::string::npos) << ReadFile(dir / "picocom.err");
    kill(ktx, SIGINT);
    EXPECT_EQ(WaitChild(ktx, 5000), 130) << ReadFile(dir / "ktx.err");
    close(master);
    close(slave);
}

}  // namespace
