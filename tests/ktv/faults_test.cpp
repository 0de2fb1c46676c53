// Faults outside the line: a disk that fills while a file is received, a file to
// send that is missing, unreadable or fails part way, a device that hangs up in
// the middle of a transfer, and a log file whose disk is full. The library
// against itself on a virtual null-modem (fake clock), and on a pty pair (real
// clock, bounded). Each fault must end the transfer with the code that names it,
// tell the peer where the protocol can, close every file, and never turn into a
// success with a wrong file; a log that cannot be written must not matter at all.
#include <pty.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

using kttest::FakeClock;
using kttest::FilesIn;
using kttest::OpenDescriptors;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;

constexpr int32_t kTx = 0;
constexpr int32_t kRx = 1;
constexpr int32_t kNak = 0x15;

struct Mode {
    const char *label;
    int32_t start;
    int32_t oneK;
    int32_t batch;
};

const Mode kModes[] = {
    {"XmodemChecksum", kNak, 0, 0}, {"XmodemCrc", 'C', 0, 0}, {"Xmodem1K", 'C', 1, 0}, {"XmodemG", 'G', 1, 0},
    {"Ymodem", 'C', 0, 1},          {"Ymodem1K", 'C', 1, 1},  {"YmodemG", 'G', 1, 1},
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.label; }

// ---------------------------------------------------------------------------
// The disk as the library sees it: g_Plat's file calls, failing on purpose.

struct Disk {
    // Files created under this prefix are transfer files (the receiver's); the
    // log and everything else pass untouched.
    static std::string RxPrefix;
    static std::string TxPrefix;
    static std::set<int32_t> RxFiles, TxFiles;
    static bool FailCreate;
    // Receive side: bytes that fit before the disk is full (-1: no limit), and
    // whether a write that crosses it is cut short or fails whole.
    static long WriteRoom;
    static bool ShortWrite;
    static long Written;
    // Send side: bytes readable before reads go wrong (-1: no limit), and how.
    static bool FailOpenRead;
    static long ReadRoom;
    static bool ShortRead;
    static long Read;
    // The log: bytes it may take (-1: no limit), and how the rest is refused.
    static long LogRoom;
    static bool LogShort;
    static long LogWritten;
    static long LogRefused;

    static void Reset() {
        RxPrefix.clear();
        TxPrefix.clear();
        RxFiles.clear();
        TxFiles.clear();
        FailCreate = FailOpenRead = false;
        WriteRoom = ReadRoom = LogRoom = -1;
        ShortWrite = ShortRead = LogShort = false;
        Written = Read = LogWritten = LogRefused = 0;
    }
    static bool Under(const char *path, const std::string &prefix) {
        return !prefix.empty() && strncmp(path, prefix.c_str(), prefix.size()) == 0;
    }
    static int32_t Create(const char *path) {
        if (Under(path, RxPrefix) && FailCreate) return -1;
        int32_t h = g_PlatDefault.FileCreate(path);
        if (h > 0 && Under(path, RxPrefix)) RxFiles.insert(h);
        return h;
    }
    static int32_t OpenRead(const char *path) {
        if (Under(path, TxPrefix) && FailOpenRead) return -1;
        int32_t h = g_PlatDefault.FileOpenRead(path);
        if (h > 0 && Under(path, TxPrefix)) TxFiles.insert(h);
        return h;
    }
    // What a full disk answers: the part that fits and then the count written,
    // or -1 for the whole call.
    static int32_t Limited(int32_t file, const void *buffer, int32_t count, long room, long *used, bool cut) {
        if (room < 0 || *used + count <= room) {
            int32_t w = g_PlatDefault.FileWrite(file, buffer, count);
            if (w > 0) *used += w;
            return w;
        }
        if (!cut) return -1;
        int32_t fits = static_cast<int32_t>(room - *used);
        int32_t w = fits > 0 ? g_PlatDefault.FileWrite(file, buffer, fits) : 0;
        if (w > 0) *used += w;
        return w;
    }
    static int32_t Write(int32_t file, const void *buffer, int32_t count) {
        if (file == g_Settings.LogFile && file > 0) {
            long before = LogWritten;
            int32_t w = Limited(file, buffer, count, LogRoom, &LogWritten, LogShort);
            LogRefused += count - (LogWritten - before);
            return w;
        }
        if (RxFiles.count(file)) return Limited(file, buffer, count, WriteRoom, &Written, ShortWrite);
        return g_PlatDefault.FileWrite(file, buffer, count);
    }
    static int32_t ReadSome(int32_t file, void *buffer, int32_t count) {
        if (!TxFiles.count(file) || ReadRoom < 0 || Read + count <= ReadRoom) {
            int32_t r = g_PlatDefault.FileRead(file, buffer, count);
            if (r > 0 && TxFiles.count(file)) Read += r;
            return r;
        }
        if (!ShortRead) return -1;
        int32_t fits = static_cast<int32_t>(ReadRoom - Read);
        int32_t r = fits > 0 ? g_PlatDefault.FileRead(file, buffer, fits) : 0;
        if (r > 0) Read += r;
        return r;
    }
    static int32_t Close(int32_t file) {
        RxFiles.erase(file);
        TxFiles.erase(file);
        return g_PlatDefault.FileClose(file);
    }
    static void Install() {
        g_Plat.FileCreate = Create;
        g_Plat.FileOpenRead = OpenRead;
        g_Plat.FileWrite = Write;
        g_Plat.FileRead = ReadSome;
        g_Plat.FileClose = Close;
    }
};
std::string Disk::RxPrefix, Disk::TxPrefix;
std::set<int32_t> Disk::RxFiles, Disk::TxFiles;
bool Disk::FailCreate = false, Disk::ShortWrite = false, Disk::FailOpenRead = false, Disk::ShortRead = false,
     Disk::LogShort = false;
long Disk::WriteRoom = -1, Disk::Written = 0, Disk::ReadRoom = -1, Disk::Read = 0, Disk::LogRoom = -1,
     Disk::LogWritten = 0, Disk::LogRefused = 0;

struct Outcome {
    bool txEnded = false, rxEnded = false;
    int32_t tx = 0, rx = 0;
};

std::string Show(const Outcome &o) {
    return "sender " + (o.txEnded ? std::to_string(o.tx) : std::string("still running")) + ", receiver " +
           (o.rxEnded ? std::to_string(o.rx) : std::string("still running"));
}

class FaultsTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        descriptors_ = OpenDescriptors();
        LibraryTest::SetUp();
        g_Plat.Yield = [] {};
        Disk::Reset();
        Disk::Install();
        Acquire(kTx, kRx);
        ASSERT_EQ(rvxLink(kTx, kRx), 0);
        txDir_ = TempDir();
        NewReceiveDir();
        ASSERT_GT(ktSetString(kTx, StrDirectory, txDir_.c_str()), 0);
        Disk::TxPrefix = txDir_ + "\\";
        ktDebug(1);
    }
    void TearDown() override {
        LibraryTest::TearDown();
        Disk::Reset();
        EXPECT_EQ(OpenDescriptors(), descriptors_) << "descriptors left open";
    }

    void NewReceiveDir() {
        rxDir_ = TempDir();
        ASSERT_GT(ktSetString(kRx, StrDirectory, rxDir_.c_str()), 0);
        // The library joins directory and name with a backslash.
        Disk::RxPrefix = rxDir_ + "\\";
    }

    void Collect() {
        for (int32_t p : {kTx, kRx})
            for (const std::string &line : kttest::Drain(p)) {
                lines_.push_back((p == kTx ? "tx| " : "rx| ") + line);
                if (lines_.size() > 40) lines_.pop_front();
            }
    }
    std::string Tail() const {
        std::string s = "\nlast lines of the rings:\n";
        for (const std::string &l : lines_) s += "  " + l + "\n";
        return s;
    }

    // Both ports stepped once per fake millisecond until both have ended; once
    // one has, the other has `grace` ms more (a single-file receiver that never
    // got a packet asks until stopped). A side still running is aborted.
    Outcome Drive(uint32_t limitMs = 600000, uint32_t grace = 130000) {
        Outcome o;
        const uint32_t start = FakeClock::Now;
        uint32_t firstEnd = 0;
        while (!(o.txEnded && o.rxEnded)) {
            const uint32_t now = FakeClock::Now;
            if (now - start > limitMs || (firstEnd && now - firstEnd > grace)) break;
            for (int32_t p : {kTx, kRx}) {
                bool &ended = p == kTx ? o.txEnded : o.rxEnded;
                if (ended) continue;
                ktDriver(p);
                if (ktGetParameter(p, ParState) == IDLE) {
                    ended = true;
                    (p == kTx ? o.tx : o.rx) = ktGetParameter(p, ParErrorCode);
                }
            }
            if ((o.txEnded || o.rxEnded) && !firstEnd) firstEnd = now;
            Collect();
            FakeClock::Advance(1);
        }
        if (!o.txEnded) ktAbort(kTx);
        if (!o.rxEnded) ktAbort(kRx);
        return o;
    }

    void Start(const Mode &m, const std::string &list, const std::string &rxName) {
        ASSERT_EQ(ktStartTx(kTx, list.c_str(), m.oneK, m.batch), 1);
        ASSERT_EQ(ktStartRx(kRx, m.batch ? "" : rxName.c_str(), m.start, m.batch), 1);
    }

    std::string txDir_, rxDir_;
    std::deque<std::string> lines_;

  private:
    int descriptors_ = 0;
};

// ---------------------------------------------------------------------------
// The receiver's disk fills up.

// A disk that fails part way through a file, for writes (the receiver's disk
// fills) or reads (the sender's disk breaks).
struct DiskFaultCase {
    const Mode *mode;
    long room;   // bytes of the file that pass before the disk fails
    bool cut;    // the crossing write or read comes back short (else it fails whole)
};

void PrintTo(const DiskFaultCase &c, std::ostream *os) {
    *os << c.mode->label << ", room " << c.room << (c.cut ? ", cut short" : ", fails whole");
}

std::string DiskFaultName(const ::testing::TestParamInfo<DiskFaultCase> &i) {
    return std::string(i.param.mode->label) + "_room" + std::to_string(i.param.room) +
           (i.param.cut ? "_short" : "_fails");
}

// Every mode, each room, both ways of failing.
std::vector<DiskFaultCase> DiskFaultCases(std::initializer_list<long> rooms) {
    std::vector<DiskFaultCase> v;
    for (const Mode &m : kModes)
        for (long room : rooms)
            for (bool cut : {false, true}) v.push_back({&m, room, cut});
    return v;
}

class DiskFullTest : public FaultsTest, public ::testing::WithParamInterface<DiskFaultCase> {};

// The receiver ends with -317 and sends CAN, so the sender ends with -309 instead
// of pouring the rest of the file into a line nobody reads. What reached the disk
// is the start of the file as sent.
TEST_P(DiskFullTest, ReceiverEndsWith317AndTheSenderIsCancelled) {
    const DiskFaultCase &c = GetParam();
    const std::string bytes = RandomBytes(12000, 21);
    WriteFile(txDir_ + "/full.bin", bytes);
    Disk::WriteRoom = c.room;
    Disk::ShortWrite = c.cut;
    Start(*c.mode, "full.bin", "full.bin");
    Outcome o = Drive();
    EXPECT_TRUE(o.rxEnded && o.rx == KT_DISK_WRITE_ERROR) << Show(o) << Tail();
    EXPECT_TRUE(o.txEnded && o.tx == KT_CANCELLED) << Show(o) << Tail();
    EXPECT_EQ(ktGetParameter(kRx, ParErrorState), RX_STORE);
    EXPECT_TRUE(Disk::RxFiles.empty()) << "the receiver's file was left open";
    EXPECT_TRUE(Disk::TxFiles.empty()) << "the sender's file was left open";
    const std::string kept = ReadFile(rxDir_ + "/full.bin");
    EXPECT_LE(kept.size(), static_cast<size_t>(c.room));
    EXPECT_EQ(bytes.compare(0, kept.size(), kept), 0) << "the partial file holds bytes that were not sent";
}

// Full from the first write, at a 1 KiB boundary, and in the middle of a packet.
INSTANTIATE_TEST_SUITE_P(Faults, DiskFullTest, ::testing::ValuesIn(DiskFaultCases({0L, 4096L, 5000L})),
                         DiskFaultName);

// In a batch the disk fills on the second file: the first stays whole.
TEST_F(FaultsTest, DiskFullOnTheSecondFileOfABatchKeepsTheFirst) {
    const std::string a = RandomBytes(3000, 1), b = RandomBytes(9000, 2);
    WriteFile(txDir_ + "/a.bin", a);
    WriteFile(txDir_ + "/b.bin", b);
    Disk::WriteRoom = 3000 + 2048;
    Disk::ShortWrite = true;
    Start(kModes[5], "a.bin,b.bin", "");
    Outcome o = Drive();
    EXPECT_TRUE(o.rxEnded && o.rx == KT_DISK_WRITE_ERROR) << Show(o) << Tail();
    EXPECT_TRUE(o.txEnded && o.tx == KT_CANCELLED) << Show(o) << Tail();
    EXPECT_EQ(ReadFile(rxDir_ + "/a.bin"), a);
    const std::string kept = ReadFile(rxDir_ + "/b.bin");
    EXPECT_EQ(kept.size(), 2048u);
    EXPECT_EQ(b.compare(0, kept.size(), kept), 0);
}

// The receiver cannot create its file at all (a full or read-only directory).
class CreateFailsTest : public FaultsTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(CreateFailsTest, ReceiverEndsWith302AndABatchSenderIsCancelled) {
    const Mode &m = GetParam();
    WriteFile(txDir_ + "/c.bin", RandomBytes(5000, 3));
    Disk::FailCreate = true;
    Start(m, "c.bin", "c.bin");
    Outcome o = Drive();
    EXPECT_TRUE(o.rxEnded && o.rx == KT_CANNOT_OPEN_FILE) << Show(o) << Tail();
    ASSERT_TRUE(o.txEnded) << Show(o) << Tail();
    if (m.batch) {
        // The refusal of packet 0 is told with CAN.
        EXPECT_EQ(o.tx, KT_CANCELLED) << Show(o) << Tail();
    } else {
        // A single-file receiver fails before it asks for anything: the sender
        // waits out its start time.
        EXPECT_EQ(o.tx, KT_NO_STARTUP) << Show(o) << Tail();
        EXPECT_EQ(ktGetParameter(kTx, ParBytesSent), 0);
    }
    EXPECT_TRUE(FilesIn(rxDir_).empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, CreateFailsTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// The file to send: missing, not a file, not readable, or failing part way.

TEST_F(FaultsTest, MissingOrUnopenableFileEndsWith302BeforeAnythingIsSent) {
    ASSERT_EQ(mkdir((txDir_ + "/adir").c_str(), 0755), 0);
    WriteFile(txDir_ + "/locked.bin", "data");
    struct Case {
        const char *name;
        const char *file;
        bool failOpen;
    };
    const Case cases[] = {{"missing", "missing.bin", false}, {"a directory", "adir", false},
                          {"unreadable", "locked.bin", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Disk::FailOpenRead = c.failOpen;
        for (int32_t batch : {0, 1}) {
            ASSERT_EQ(ktStartTx(kTx, c.file, 1, batch), 1);
            int steps = 0;
            while (ktGetParameter(kTx, ParState) != IDLE && steps < 10) {
                ktDriver(kTx);
                steps++;
            }
            EXPECT_EQ(ktGetParameter(kTx, ParErrorCode), KT_CANNOT_OPEN_FILE);
            EXPECT_EQ(ktGetParameter(kTx, ParErrorState), TX_OPEN);
            EXPECT_LE(steps, 2);
            // Nothing went on the line, not even a CAN.
            EXPECT_EQ(rvxRxQue(kRx), 0);
        }
    }
}

// A batch whose second file has vanished: the first arrives whole, the sender
// ends with -302 and tells the receiver, which ends with -309.
TEST_F(FaultsTest, VanishedSecondFileOfABatch) {
    for (const Mode &m : kModes) {
        if (!m.batch) continue;
        SCOPED_TRACE(m.label);
        NewReceiveDir();
        const std::string a = RandomBytes(4000, 11);
        WriteFile(txDir_ + "/a.bin", a);
        Start(m, "a.bin,gone.bin,c.bin", "");
        Outcome o = Drive();
        EXPECT_TRUE(o.txEnded && o.tx == KT_CANNOT_OPEN_FILE) << Show(o) << Tail();
        EXPECT_TRUE(o.rxEnded && o.rx == KT_CANCELLED) << Show(o) << Tail();
        EXPECT_EQ(ReadFile(rxDir_ + "/a.bin"), a);
        EXPECT_EQ(FilesIn(rxDir_), std::set<std::string>{"a.bin"});
        for (int i = 0; i < 100; i++) FakeClock::Advance(1);
        rvxRxFlush(kTx);
        rvxRxFlush(kRx);
    }
}

class ReadFaultTest : public FaultsTest, public ::testing::WithParamInterface<DiskFaultCase> {};

// Reads that fail part way: the sender ends with -306 and, once data has gone
// out, cancels its receiver, which never reports the partial file as received.
TEST_P(ReadFaultTest, SenderEndsWith306AndTheReceiverIsCancelled) {
    const DiskFaultCase &c = GetParam();
    const std::string bytes = RandomBytes(12000, 31);
    WriteFile(txDir_ + "/r.bin", bytes);
    Disk::ReadRoom = c.room;
    Disk::ShortRead = c.cut;
    Start(*c.mode, "r.bin", "r.bin");
    Outcome o = Drive();
    EXPECT_TRUE(o.txEnded && o.tx == KT_DISK_READ_ERROR) << Show(o) << Tail();
    EXPECT_EQ(ktGetParameter(kTx, ParErrorState), TX_LOAD);
    if (ktGetParameter(kTx, ParBytesSent) > 3) {
        EXPECT_TRUE(o.rxEnded && o.rx == KT_CANCELLED) << Show(o) << Tail();
    } else {
        // Nothing went out, so there was nothing to cancel: a single-file
        // receiver is still asking for its first packet when it is stopped.
        EXPECT_FALSE(c.mode->batch);
        EXPECT_FALSE(o.rxEnded && o.rx == 0) << Show(o);
    }
    EXPECT_TRUE(Disk::TxFiles.empty()) << "the sender's file was left open";
    const std::string kept = ReadFile(rxDir_ + "/r.bin");
    EXPECT_LE(kept.size(), static_cast<size_t>(c.room));
    EXPECT_EQ(bytes.compare(0, kept.size(), kept), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadFaultTest, ::testing::ValuesIn(DiskFaultCases({0L, 3072L, 5000L})),
                         DiskFaultName);

// The file shrinks on disk while it is sent (another program truncates it): no
// fault injected, the real file system answers short reads.
TEST_F(FaultsTest, FileTruncatedWhileSentEndsWith306) {
    for (const Mode &m : {kModes[2], kModes[5], kModes[6]}) {
        SCOPED_TRACE(m.label);
        NewReceiveDir();
        const std::string bytes = RandomBytes(20000, 41);
        const std::string path = txDir_ + "/t.bin";
        WriteFile(path, bytes);
        Start(m, "t.bin", "t.bin");
        for (int ms = 0; ms < 5000 && ktGetParameter(kRx, ParAckCount) < 4; ms++) {
            ktDriver(kTx);
            ktDriver(kRx);
            FakeClock::Advance(1);
        }
        ASSERT_EQ(ktGetParameter(kRx, ParAckCount), 4);
        ASSERT_EQ(truncate(path.c_str(), 4096), 0);
        Outcome o = Drive();
        EXPECT_TRUE(o.txEnded && o.tx == KT_DISK_READ_ERROR) << Show(o) << Tail();
        EXPECT_TRUE(o.rxEnded && o.rx == KT_CANCELLED) << Show(o) << Tail();
        const std::string kept = ReadFile(rxDir_ + "/t.bin");
        EXPECT_EQ(bytes.compare(0, kept.size(), kept), 0);
        for (int i = 0; i < 100; i++) FakeClock::Advance(1);
        rvxRxFlush(kTx);
        rvxRxFlush(kRx);
    }
}

// ---------------------------------------------------------------------------
// The device hangs up: the far end of the cable is closed in the middle of a
// transfer, with the library's port in each state it passes through. The next
// step that touches the line must end the transfer with the component's -9;
// no state may wait out a deadline first (and then report a time-out or a
// short packet), and none may hold on for a CTS that will never come.

struct HangupCase {
    const Mode *mode;
    bool sender;  // the library port under test sends (else it receives)
};

void PrintTo(const HangupCase &c, std::ostream *os) { *os << c.mode->label << (c.sender ? " sender" : " receiver"); }

class HangupTest : public FaultsTest, public ::testing::WithParamInterface<HangupCase> {
  protected:
    int32_t Lib() const { return GetParam().sender ? kTx : kRx; }
    int32_t Peer() const { return GetParam().sender ? kRx : kTx; }

    void Arm() {
        const Mode &m = *GetParam().mode;
        NewReceiveDir();
        Start(m, "h.bin", "h.bin");
    }

    // A fresh cable and fresh records for the next run.
    void Reset() {
        ktAbort(kTx);
        ktAbort(kRx);
        rvxClose(kTx);
        rvxClose(kRx);
        ASSERT_EQ(ktAcquire(kTx, kRx), 0);
        ASSERT_EQ(rvxLink(kTx, kRx), 0);
        ASSERT_GT(ktSetString(kTx, StrDirectory, txDir_.c_str()), 0);
        for (int32_t p : {kTx, kRx}) ASSERT_EQ(rvxSetLine(p, RVX_SIM_LATENCY_MS, 1), 1);
    }

    // One step of both ports; the states the library port is left in.
    void StepBoth(std::vector<int32_t> *seen) {
        for (int32_t p : {kTx, kRx}) {
            ktDriver(p);
            if (p == Lib() && seen) seen->push_back(ktGetParameter(p, ParState));
        }
        FakeClock::Advance(1);
    }
};

TEST_P(HangupTest, NextStepOnTheLineEndsWith9) {
    WriteFile(txDir_ + "/h.bin", RandomBytes(3 * 1024 + 300, 51));
    // A whole run first, to learn the states the library's port passes through.
    ASSERT_NO_FATAL_FAILURE(Reset());
    Arm();
    std::vector<int32_t> states;
    for (int ms = 0; ms < 60000 && (ktGetParameter(kTx, ParState) != IDLE || ktGetParameter(kRx, ParState) != IDLE);
         ms++)
        StepBoth(&states);
    ASSERT_EQ(ktGetParameter(kTx, ParErrorCode), 0) << Tail();
    ASSERT_EQ(ktGetParameter(kRx, ParErrorCode), 0) << Tail();
    std::vector<int32_t> order;
    for (int32_t s : states)
        if (s != IDLE && std::find(order.begin(), order.end(), s) == order.end()) order.push_back(s);
    ASSERT_GE(order.size(), 6u);

    std::string failures;
    for (int32_t target : order) {
        ASSERT_NO_FATAL_FAILURE(Reset());
        Arm();
        // Into the transfer, to the second time the port enters the state when
        // it does so more than once (a data packet rather than packet 0), else
        // the first.
        int entries = 0;
        for (size_t i = 0; i < states.size(); i++) entries += states[i] == target && (i == 0 || states[i - 1] != target);
        const int wanted = entries > 1 ? 2 : 1;
        int hits = 0;
        int32_t last = ktGetParameter(Lib(), ParState);
        for (int ms = 0; ms < 60000 && hits < wanted && ktGetParameter(Lib(), ParState) != IDLE; ms++) {
            for (int32_t p : {kTx, kRx}) {
                ktDriver(p);
                if (p != Lib()) continue;
                const int32_t now = ktGetParameter(p, ParState);
                if (now == target && last != target) hits++;
                last = now;
                if (hits == wanted) break;
            }
            if (hits < wanted) FakeClock::Advance(1);
        }
        if (hits < wanted) continue;  // this run took another path
        // The device goes: its end of the cable is closed and its transfer ends.
        ASSERT_EQ(rvxClose(Peer()), 0);
        ktAbort(Peer());
        const uint32_t t0 = FakeClock::Now;
        int steps = 0;
        while (ktGetParameter(Lib(), ParState) != IDLE && FakeClock::Now - t0 < 30000) {
            if (ktDriver(Lib()) != KT_HOLD) steps++;
            FakeClock::Advance(1);
        }
        const int32_t state = ktGetParameter(Lib(), ParState), code = ktGetParameter(Lib(), ParErrorCode);
        const uint32_t ms = FakeClock::Now - t0;
        // A packet goes to the line in one write, with its check value: a hang-up
        // met while one is put together shows at that write, up to five steps on.
        if (state != IDLE || code != RVX_IO_ERROR || steps > 10) {
            failures += "\n  hung up in state " + std::to_string(target) + ": ";
            if (state != IDLE)
                failures += "still running after 30 s, in state " + std::to_string(state);
            else
                failures += "ended with " + std::to_string(code) + " after " + std::to_string(steps) + " steps and " +
                            std::to_string(ms) + " ms";
        }
        Collect();
    }
    EXPECT_TRUE(failures.empty()) << "a hang-up must end the transfer with -9 within a few steps:" << failures;
}

std::vector<HangupCase> HangupCases() {
    std::vector<HangupCase> v;
    for (const Mode &m : kModes)
        for (bool sender : {true, false}) v.push_back({&m, sender});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Faults, HangupTest, ::testing::ValuesIn(HangupCases()),
                         [](const ::testing::TestParamInfo<HangupCase> &i) {
                             return std::string(i.param.mode->label) + (i.param.sender ? "_Sender" : "_Receiver");
                         });

// A real device that hangs up: the library on a pty slave opened by its path, its
// peer (the library too) on the master; the master is closed part way through.
// Real clock, bounded well inside every deadline of the protocol.
class FaultsPtyHangupTest : public FaultsTest {
  protected:
    void SetUp() override {
        FaultsTest::SetUp();
        g_Plat.TickCount = g_PlatDefault.TickCount;
        rvxSetClock(nullptr);
        rvxClose(kTx);
        rvxClose(kRx);
        termios raw{};
        cfmakeraw(&raw);
        char slaveName[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, slaveName, &raw, nullptr), 0);
        slavePath_ = slaveName;
    }
    void TearDown() override {
        // The component leaves a descriptor it was handed open: the ports go
        // first, then the pair, before the count of open descriptors.
        rvxClose(kTx);
        rvxClose(kRx);
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        FaultsTest::TearDown();
    }

    // Opens the library's port (lib) on the slave and the peer's on the master.
    void Open(int32_t lib, int32_t peer) {
        ASSERT_EQ(rvxOpen(lib, slavePath_.c_str(), 115200), 0);
        const std::string master = "fd:" + std::to_string(master_);
        ASSERT_EQ(rvxOpen(peer, master.c_str(), 0), 0);
    }

    // Real-time steps of both ports until `until` holds, at most limitMs.
    template <class F> bool RunUntil(F until, int limitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!until()) {
            if (std::chrono::steady_clock::now() > end) return false;
            bool moved = false;
            for (int32_t p : {kTx, kRx}) {
                int32_t before = ktGetParameter(p, ParState);
                ktDriver(p);
                moved |= ktGetParameter(p, ParState) != before;
            }
            Collect();
            if (!moved) {
                rvxWait(kTx, 1);
                rvxWait(kRx, 1);
            }
        }
        return true;
    }

    // The master goes away: the peer's port and then the descriptor itself.
    void HangUp(int32_t peer) {
        ktAbort(peer);
        ASSERT_EQ(rvxClose(peer), 0);
        ASSERT_EQ(close(master_), 0);
        master_ = -1;
    }

    // The library's port alone, real time, until its transfer ends.
    int32_t EndsWithin(int32_t lib, int limitMs, int *elapsedMs) {
        auto t0 = std::chrono::steady_clock::now();
        auto end = t0 + std::chrono::milliseconds(limitMs);
        while (ktGetParameter(lib, ParState) != IDLE && std::chrono::steady_clock::now() < end) {
            int32_t before = ktGetParameter(lib, ParState);
            ktDriver(lib);
            if (ktGetParameter(lib, ParState) == before) rvxWait(lib, 1);
        }
        *elapsedMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        return ktGetParameter(lib, ParState) == IDLE ? ktGetParameter(lib, ParErrorCode) : 1;
    }

    int master_ = -1, slave_ = -1;
    std::string slavePath_;
};

TEST_F(FaultsPtyHangupTest, SenderSeesTheHangUpAs9) {
    ASSERT_NO_FATAL_FAILURE(Open(kTx, kRx));
    WriteFile(txDir_ + "/p.bin", RandomBytes(60 * 1024, 61));
    ASSERT_EQ(ktStartTx(kTx, "p.bin", 1, 1), 1);
    ASSERT_EQ(ktStartRx(kRx, "", 'C', 1), 1);
    ASSERT_TRUE(RunUntil([] { return ktGetParameter(kRx, ParPacketNumber) >= 5; }, 10000)) << Tail();
    ASSERT_NO_FATAL_FAILURE(HangUp(kRx));
    int ms = 0;
    const int32_t code = EndsWithin(kTx, 1500, &ms);
    EXPECT_EQ(code, RVX_IO_ERROR) << "after " << ms << " ms (1: still running, state "
                                  << ktGetParameter(kTx, ParState) << ")" << Tail();
}

TEST_F(FaultsPtyHangupTest, ReceiverSeesTheHangUpAs9) {
    ASSERT_NO_FATAL_FAILURE(Open(kRx, kTx));
    WriteFile(txDir_ + "/p.bin", RandomBytes(60 * 1024, 62));
    ASSERT_EQ(ktStartTx(kTx, "p.bin", 1, 1), 1);
    ASSERT_EQ(ktStartRx(kRx, "", 'C', 1), 1);
    // Between packets: the receiver waits for the next header.
    ASSERT_TRUE(RunUntil(
        [] { return ktGetParameter(kRx, ParPacketNumber) >= 5 && ktGetParameter(kRx, ParState) == RX_AWAIT_HEADER; },
        10000))
        << Tail();
    ASSERT_NO_FATAL_FAILURE(HangUp(kTx));
    int ms = 0;
    const int32_t code = EndsWithin(kRx, 1500, &ms);
    EXPECT_EQ(code, RVX_IO_ERROR) << "after " << ms << " ms (1: still running, state "
                                  << ktGetParameter(kRx, ParState) << ")" << Tail();
    // What arrived before the hang-up is the start of the file.
    const std::string kept = ReadFile(rxDir_ + "/p.bin");
    const std::string sent = ReadFile(txDir_ + "/p.bin");
    EXPECT_EQ(sent.compare(0, kept.size(), kept), 0);
}

// ---------------------------------------------------------------------------
// The log's disk is full: the log is a diagnostic and nothing more. Lines still
// reach the rings, and the transfer succeeds with the very file.

struct LogFullCase {
    const char *name;
    long room;  // bytes of log that fit
    bool cut;
};

void PrintTo(const LogFullCase &c, std::ostream *os) { *os << c.name; }

class LogFullTest : public FaultsTest, public ::testing::WithParamInterface<LogFullCase> {};

TEST_P(LogFullTest, TransferSucceedsAndLinesReachTheRing) {
    const LogFullCase &c = GetParam();
    const std::string logPath = TempDir() + "/k.log";
    ktDebug(2);  // a line for every packet: the log fills early
    Disk::LogRoom = c.room;
    Disk::LogShort = c.cut;
    ASSERT_GT(ktSetString(kTx, StrLogFile, logPath.c_str()), 0);
    const int32_t log = g_Settings.LogFile;
    const std::string bytes = RandomBytes(30000, 71);
    WriteFile(txDir_ + "/l.bin", bytes);
    Start(kModes[5], "l.bin", "");
    // Every line of both rings, kept whole.
    std::vector<std::string> all;
    Outcome o;
    for (int ms = 0; ms < 120000 && !(o.txEnded && o.rxEnded); ms++) {
        for (int32_t p : {kTx, kRx}) {
            bool &ended = p == kTx ? o.txEnded : o.rxEnded;
            if (ended) continue;
            ktDriver(p);
            if (ktGetParameter(p, ParState) == IDLE) {
                ended = true;
                (p == kTx ? o.tx : o.rx) = ktGetParameter(p, ParErrorCode);
            }
            for (const std::string &l : kttest::Drain(p)) all.push_back(l);
        }
        FakeClock::Advance(1);
    }
    EXPECT_TRUE(o.txEnded && o.rxEnded && o.tx == 0 && o.rx == 0) << Show(o);
    EXPECT_EQ(ReadFile(rxDir_ + "/l.bin"), bytes);
    EXPECT_GT(Disk::LogRefused, 0) << "the log never filled: the case tests nothing";
    // Both ends' last lines reached the rings although the log refused them.
    int successes = 0;
    for (const std::string &l : all) successes += l.find("Success!") != std::string::npos;
    EXPECT_EQ(successes, 2);
    EXPECT_GT(all.size(), 100u);
    // The log holds what fitted and nothing else, and stays the open log.
    EXPECT_EQ(g_Settings.LogFile, log);
    const std::string text = ReadFile(logPath);
    EXPECT_LE(text.size(), static_cast<size_t>(c.room));
    if (c.cut) {
        EXPECT_EQ(text.size(), static_cast<size_t>(c.room));
    }
    EXPECT_EQ(text.compare(0, 15, std::string("DebugLevel = 2\n").substr(0, text.size() < 15 ? text.size() : 15)),
              0);
}

INSTANTIATE_TEST_SUITE_P(Faults, LogFullTest,
                         ::testing::Values(LogFullCase{"FullFromTheStart", 0, false},
                                           LogFullCase{"FullAfterAFewLinesFails", 700, false},
                                           LogFullCase{"FullAfterAFewLinesShort", 700, true}),
                         [](const ::testing::TestParamInfo<LogFullCase> &i) { return std::string(i.param.name); });

}  // namespace
