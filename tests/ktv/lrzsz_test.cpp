// The library against Debian's lrzsz (sx, sb, rx, rb), a peer written by others,
// in real time. lrzsz uses its standard input and output as the line; it runs on
// pipes, not on a pty: on a pty its input flush after each ACK and its output drain
// at exit lose bytes, and the runs would test lrzsz's tty handling instead of ours.
// The library holds the other ends of the pipes through an "fd:IN,OUT" port.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

using kttest::FilesIn;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPort = 0;
constexpr int32_t kNak = 0x15;
constexpr char kFill = 0x1A;

struct PeerFile {
    const char *name;
    size_t size;
};

// A file received by XMODEM keeps the fill of its last packet: the bytes sent,
// then fill bytes up to a multiple of 128, less than one short packet of them.
::testing::AssertionResult SentPlusFill(const std::string &got, const std::string &sent) {
    if (got.size() < sent.size() || got.size() % 128 != 0 || got.size() - sent.size() >= 128)
        return ::testing::AssertionFailure()
               << "received " << got.size() << " bytes for " << sent.size() << " sent";
    if (got.compare(0, sent.size(), sent) != 0) {
        size_t i = 0;
        while (got[i] == sent[i]) i++;
        return ::testing::AssertionFailure() << "data differ from byte " << i;
    }
    for (size_t i = sent.size(); i < got.size(); i++)
        if (got[i] != kFill)
            return ::testing::AssertionFailure() << "fill byte " << i << " is " << static_cast<int>(static_cast<unsigned char>(got[i]));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Identical(const std::string &got, const std::string &sent) {
    if (got == sent) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < sent.size() && got[i] == sent[i]) i++;
    return ::testing::AssertionFailure() << "received " << got.size() << " bytes for " << sent.size()
                                         << ", first difference at " << i;
}

class LrzszTest : public kttest::PipePeerTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Real programs, real time.
        g_Plat.TickCount = g_PlatDefault.TickCount;
        rvxSetClock(nullptr);
        Acquire(kPort, kPort);
        sendDir_ = TempDir();
        recvDir_ = TempDir();
        errDir_ = TempDir();
        ktDebug(1);
    }

    static bool Installed(const char *program) { return access(program, X_OK) == 0; }

    // Starts `args` (the program's full path first) with its standard input and
    // output on pipes and its working directory `cwd`, and opens the library's port
    // on the other ends.
    void StartPeer(const std::vector<std::string> &args, const std::string &cwd) {
        kttest::PipeChild child;
        ASSERT_TRUE(StartPeerProgram(args, cwd, errDir_ + "/stderr", &child)) << args[0];
        peerName_ = args[0];
        std::string device = kttest::FdDevice(child.FromChild, child.ToChild);
        ASSERT_EQ(rvxOpen(kPort, device.c_str(), 0), 0) << device;
        started_ = Clock::now();
    }

    // Steps the library until its transfer ends (true) or `seconds` pass (false,
    // the transfer aborted). A step that moved the state on is followed at once by
    // the next; otherwise the port waits on its line for a moment. A peer that
    // has exited leaves the library a few seconds to finish, not the whole limit.
    bool DriveLibrary(int seconds = 60) {
        auto limit = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < limit) {
            int32_t before = ktGetParameter(kPort, ParState);
            ktDriver(kPort);
            int32_t after = ktGetParameter(kPort, ParState);
            Collect();
            if (after == 0) return true;
            if (after == before) rvxWait(kPort, 5);
            if (Reap() && limit > Clock::now() + std::chrono::seconds(5))
                limit = Clock::now() + std::chrono::seconds(5);
        }
        ktAbort(kPort);
        return false;
    }

    // True once the peer has exited; its status is kept for WaitPeer.
    bool Reap() {
        const bool running = pid_ > 0;
        if (Reaped(&status_) && running) elapsed_ = std::chrono::duration<double>(Clock::now() - started_).count();
        return pid_ < 0;
    }

    // Waits for the peer to exit while the port writes out what it still holds (the
    // library's last ACK). Returns its exit status, or -1 after killing it when
    // it did not exit in time.
    int WaitPeer(int seconds = 30) {
        auto limit = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < limit) {
            if (Reap()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
            rvxWait(kPort, 10);
        }
        kill(pid_, SIGTERM);
        return -1;
    }

    void Collect() {
        for (const std::string &line : kttest::Drain(kPort)) {
            lines_.push_back(line);
            if (lines_.size() > 40) lines_.pop_front();
        }
    }

    // Drives the library's transfer to its end, waits for the peer, and checks
    // that both succeeded and that recvDir_ holds exactly what was sent: the
    // files by name in a batch, else "received.bin" with its XMODEM fill.
    void FinishAndCompare(const char *label, int32_t batch, const std::vector<PeerFile> &files,
                          const std::vector<std::string> &sent) {
        bool ended = DriveLibrary();
        int status = WaitPeer();
        ASSERT_TRUE(ended) << "the library's transfer did not end" << Report();
        EXPECT_EQ(ktGetParameter(kPort, ParErrorCode), 0) << Report();
        EXPECT_EQ(status, 0) << Report();

        if (batch) {
            std::set<std::string> want;
            for (const PeerFile &f : files) want.insert(f.name);
            EXPECT_EQ(FilesIn(recvDir_), want);
            for (size_t i = 0; i < files.size(); i++)
                EXPECT_TRUE(Identical(ReadFile(recvDir_ + "/" + files[i].name), sent[i])) << files[i].name;
        } else {
            EXPECT_EQ(FilesIn(recvDir_), std::set<std::string>{"received.bin"});
            EXPECT_TRUE(SentPlusFill(ReadFile(recvDir_ + "/received.bin"), sent[0]));
        }
        printf("[ lrzsz ] %s: %.2f s\n", label, elapsed_);
    }

    std::string Report() const {
        std::string s = "\n" + peerName_ + " wrote: " + ReadFile(errDir_ + "/stderr") + "\nlast lines of the ring:\n";
        for (const std::string &l : lines_) s += "  " + l + "\n";
        return s;
    }

    std::string sendDir_, recvDir_, errDir_, peerName_;
    int status_ = 0;
    Clock::time_point started_;
    double elapsed_ = 0;
    std::deque<std::string> lines_;
};

// ---------------------------------------------------------------------------
// The library receives.

struct ReceiveCase {
    const char *label;
    const char *program;
    std::vector<std::string> flags;
    int32_t start;
    int32_t batch;
    std::vector<PeerFile> files;
};

const std::vector<PeerFile> kBatch = {{"y_1k.bin", 20480}, {"y_odd.bin", 33333}, {"y_tiny.bin", 1}};
// An empty file has packet 0 and then EOT, with no data packet between them.
const std::vector<PeerFile> kBatchWithEmpty = {{"z_odd.bin", 33333}, {"z_empty.bin", 0}, {"z_1k.bin", 20480}};

const ReceiveCase kReceiveCases[] = {
    {"SxChecksum", "/usr/bin/sx", {"-q"}, kNak, 0, {{"x_odd.bin", 40000}}},
    {"SxChecksum1K", "/usr/bin/sx", {"-q", "-k"}, kNak, 0, {{"x_k.bin", 35001}}},
    {"SxCrc1K", "/usr/bin/sx", {"-q", "-k"}, 'C', 0, {{"x_1k.bin", 30720}}},
    // sx sends an empty file as a lone EOT after the start character
    {"SxEmptyChecksum", "/usr/bin/sx", {"-q"}, kNak, 0, {{"x_empty.bin", 0}}},
    {"SxEmptyCrc", "/usr/bin/sx", {"-q"}, 'C', 0, {{"x_empty.bin", 0}}},
    {"SxEmpty1KChecksum", "/usr/bin/sx", {"-q", "-k"}, kNak, 0, {{"x_empty.bin", 0}}},
    {"SxEmpty1K", "/usr/bin/sx", {"-q", "-k"}, 'C', 0, {{"x_empty.bin", 0}}},
    {"SbCrc", "/usr/bin/sb", {"-q"}, 'C', 1, kBatchWithEmpty},
    {"SbCrc1K", "/usr/bin/sb", {"-q", "-k"}, 'C', 1, kBatch},
    {"SbG", "/usr/bin/sb", {"-q"}, 'G', 1, kBatch},
};

void PrintTo(const ReceiveCase &c, std::ostream *os) { *os << c.label; }

class LrzszReceiveTest : public LrzszTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(LrzszReceiveTest, FilesArriveIntact) {
    const ReceiveCase &c = GetParam();
    if (!Installed(c.program)) GTEST_SKIP() << c.program << " is not installed (apt-get install lrzsz)";
    std::vector<std::string> args = {c.program};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> sent;
    for (size_t i = 0; i < c.files.size(); i++) {
        sent.push_back(RandomBytes(c.files[i].size, 700 + static_cast<uint32_t>(i)));
        WriteFile(sendDir_ + "/" + c.files[i].name, sent.back());
        args.push_back(c.files[i].name);
    }
    ASSERT_EQ(ktSetString(kPort, StrDirectory, recvDir_.c_str()), static_cast<int32_t>(recvDir_.size()));
    // The peer sender first: its start-character wait is long, and what the
    // library asks meanwhile waits in the pipe.
    StartPeer(args, sendDir_);
    if (HasFatalFailure()) return;
    const char *rxName = c.batch ? "" : "received.bin";
    ASSERT_EQ(ktStartRx(kPort, rxName, c.start, c.batch), 1);
    FinishAndCompare(c.label, c.batch, c.files, sent);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, LrzszReceiveTest, ::testing::ValuesIn(kReceiveCases),
                         [](const ::testing::TestParamInfo<ReceiveCase> &i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// The library sends.

struct SendCase {
    const char *label;
    const char *program;
    std::vector<std::string> flags;
    int32_t oneK;
    int32_t batch;
    std::vector<PeerFile> files;
};

const SendCase kSendCases[] = {
    {"RxCrc", "/usr/bin/rx", {"-q", "-c"}, 0, 0, {{"t_crc.bin", 40000}}},
    {"RxChecksum", "/usr/bin/rx", {"-q"}, 0, 0, {{"t_sum.bin", 30001}}},
    {"RxChecksum1K", "/usr/bin/rx", {"-q"}, 1, 0, {{"t_sum1k.bin", 35000}}},
    {"RxCrc1KExactK", "/usr/bin/rx", {"-q", "-c"}, 1, 0, {{"t_k.bin", 20480}}},
    {"Rb", "/usr/bin/rb", {"-q", "-y"}, 0, 1, kBatch},
    {"Rb1K", "/usr/bin/rb", {"-q", "-y"}, 1, 1, kBatchWithEmpty},
};

void PrintTo(const SendCase &c, std::ostream *os) { *os << c.label; }

class LrzszSendTest : public LrzszTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(LrzszSendTest, FilesArriveIntact) {
    const SendCase &c = GetParam();
    if (!Installed(c.program)) GTEST_SKIP() << c.program << " is not installed (apt-get install lrzsz)";
    ASSERT_EQ(ktSetString(kPort, StrDirectory, sendDir_.c_str()), static_cast<int32_t>(sendDir_.size()));
    std::vector<std::string> sent;
    std::string list;
    for (size_t i = 0; i < c.files.size(); i++) {
        sent.push_back(RandomBytes(c.files[i].size, 800 + static_cast<uint32_t>(i)));
        WriteFile(sendDir_ + "/" + c.files[i].name, sent.back());
        list += (i ? "," : "") + std::string(c.files[i].name);
    }
    std::vector<std::string> args = {c.program};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (!c.batch) args.push_back("received.bin");
    // rx asks once at its start and then only every 14 s: the library is armed
    // right after the peer starts, and the peer's first 'C' waits in the pipe.
    StartPeer(args, recvDir_);
    if (HasFatalFailure()) return;
    ASSERT_EQ(ktStartTx(kPort, list.c_str(), c.oneK, c.batch), 1);
    FinishAndCompare(c.label, c.batch, c.files, sent);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, LrzszSendTest, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase> &i) { return std::string(i.param.label); });

}  // namespace
