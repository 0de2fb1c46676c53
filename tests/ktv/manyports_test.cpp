// Many ports served from one thread: all 256 acquired, 128 transfers at once over
// 128 virtual null-modems (port 2k sends to port 2k+1), every protocol in the mix.
// Nothing in one port's step may reach another port's record or line, and a step
// must cost the same whether 2 or 256 ports are busy: an application polls them
// all in one loop, and a step that grew with the port count would slow every
// transfer as ports are added.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

using kttest::FilesIn;
using kttest::Filled;
using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;

constexpr int32_t kNak = 0x15;
constexpr int32_t kPairs = 128;

struct Mode {
    const char *label;
    int32_t start;  // the receiver's start character
    int32_t oneK;
    int32_t batch;
};

// Every mode the receiver can ask for, single file and batch.
const Mode kModes[] = {
    {"XMODEM checksum", kNak, 0, 0}, {"XMODEM-CRC", 'C', 0, 0},   {"XMODEM-1K", 'C', 1, 0},
    {"XMODEM-1K checksum", kNak, 1, 0}, {"XMODEM-G", 'G', 0, 0},  {"XMODEM-G 1K", 'G', 1, 0},
    {"YMODEM checksum", kNak, 0, 1}, {"YMODEM", 'C', 0, 1},       {"YMODEM-1K", 'C', 1, 1},
    {"YMODEM-1K checksum", kNak, 1, 1}, {"YMODEM-G", 'G', 0, 1},  {"YMODEM-G 1K", 'G', 1, 1},
};
constexpr int kModeCount = sizeof kModes / sizeof kModes[0];

struct SentFile {
    std::string name;
    std::string bytes;
};

// One transfer of the many: its ports, its protocol, its files and directories.
struct Pair {
    int32_t tx, rx;
    const Mode *mode;
    std::vector<SentFile> files;
    std::string txDir, rxDir;
    bool txEnded = false, rxEnded = false;
    int32_t txCode = 0, rxCode = 0;
};

// Counts every call the library makes to the serial component, and which port
// each concerns, so a step can be checked to touch its own port only.
struct Spy {
    static int32_t Stepping;  // the port whose ktDriver call is running, or -1
    static long Calls;        // component calls made inside ktDriver
    static long Foreign;      // ... of them on a port other than the one stepped
    static int MaxPerStep;
    static int ThisStep;
    static long CallsOf[256];  // component calls made in the port's own steps
    static long StepsOf[256];
    static void Note(int32_t port) {
        if (Stepping < 0) return;
        Calls++;
        ThisStep++;
        CallsOf[Stepping]++;
        if (port != Stepping) Foreign++;
    }
    static void Reset() {
        Stepping = -1;
        Calls = Foreign = 0;
        MaxPerStep = ThisStep = 0;
        for (int i = 0; i < 256; i++) CallsOf[i] = StepsOf[i] = 0;
    }
    static int32_t Step(int32_t port) {
        Stepping = port;
        ThisStep = 0;
        StepsOf[port]++;
        int32_t r = ktDriver(port);
        MaxPerStep = std::max(MaxPerStep, ThisStep);
        Stepping = -1;
        return r;
    }
    static int32_t CTS(int32_t p) { return Note(p), g_RvxDefault.CTS(p); }
    static int32_t GetChar(int32_t p) { return Note(p), g_RvxDefault.GetChar(p); }
    static int32_t GetBuffer(int32_t p, char *b, int32_t n) { return Note(p), g_RvxDefault.GetBuffer(p, b, n); }
    static int32_t PutChar(int32_t p, int32_t c) { return Note(p), g_RvxDefault.PutChar(p, c); }
    static int32_t PutBuffer(int32_t p, const char *b, int32_t n) { return Note(p), g_RvxDefault.PutBuffer(p, b, n); }
    static int32_t RxFlush(int32_t p) { return Note(p), g_RvxDefault.RxFlush(p); }
    static int32_t RxQue(int32_t p) { return Note(p), g_RvxDefault.RxQue(p); }
    static int32_t TxFlush(int32_t p) { return Note(p), g_RvxDefault.TxFlush(p); }
    static int32_t TxQue(int32_t p) { return Note(p), g_RvxDefault.TxQue(p); }
    static void Install() {
        Reset();
        g_Rvx = RvxImport{CTS, GetChar, GetBuffer, PutChar, PutBuffer, RxFlush, RxQue, TxFlush, TxQue};
    }
};
int32_t Spy::Stepping = -1;
long Spy::Calls = 0;
long Spy::Foreign = 0;
int Spy::MaxPerStep = 0;
int Spy::ThisStep = 0;
long Spy::CallsOf[256];
long Spy::StepsOf[256];

class ManyPortsTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Each step's zero-length sleep only costs time under a fake clock, and
        // would make the timing below measure the scheduler.
        g_Plat.Yield = [] {};
        Acquire(0, 255);
        for (int32_t k = 0; k < kPairs; k++) ASSERT_EQ(rvxLink(2 * k, 2 * k + 1), 0) << k;
    }

    // Pair k: its mode by k, one file (single) or up to three (batch) whose sizes
    // cover empty, packet boundaries and several 1 KiB packets; line timing varies
    // from unpaced to a paced line with latency, so pairs fall out of step.
    Pair MakePair(int32_t k) {
        Pair p;
        p.tx = 2 * k;
        p.rx = 2 * k + 1;
        p.mode = &kModes[k % kModeCount];
        static const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 3000, 4500, 5121};
        const size_t count = p.mode->batch ? 1 + k % 3 : 1;
        for (size_t i = 0; i < count; i++) {
            size_t size = kSizes[(static_cast<size_t>(k) * 7 + i * 3) % (sizeof kSizes / sizeof kSizes[0])];
            if (!p.mode->batch && size == 0) size = 777;  // an empty single file is only fill
            char name[32];
            snprintf(name, sizeof name, "p%03d_%zu.bin", k, i);
            p.files.push_back({name, RandomBytes(size, static_cast<uint32_t>(1000 + k * 10 + i))});
        }
        p.txDir = TempDir();
        p.rxDir = TempDir();
        for (const SentFile &f : p.files) WriteFile(p.txDir + "/" + f.name, f.bytes);
        static const int32_t kBauds[] = {0, 0, 1000000, 460800};
        static const int32_t kLatencies[] = {0, 1, 2, 3};
        for (int32_t port : {p.tx, p.rx}) {
            EXPECT_EQ(rvxSetLine(port, RVX_LINE_BAUD, kBauds[k % 4]), kBauds[k % 4]);
            EXPECT_EQ(rvxSetLine(port, RVX_SIM_LATENCY_MS, kLatencies[(k / 4) % 4]), kLatencies[(k / 4) % 4]);
        }
        EXPECT_EQ(ktSetString(p.tx, StrDirectory, p.txDir.c_str()), static_cast<int32_t>(p.txDir.size()));
        EXPECT_EQ(ktSetString(p.rx, StrDirectory, p.rxDir.c_str()), static_cast<int32_t>(p.rxDir.size()));
        return p;
    }

    static std::string List(const Pair &p) {
        std::string list;
        for (const SentFile &f : p.files) list += (list.empty() ? "" : ",") + f.name;
        return list;
    }

    // Steps every busy port once per fake millisecond, all in one loop, until
    // every transfer has ended or the limit passes. Answers the driver calls made.
    long DriveAll(std::vector<Pair> &pairs, uint32_t limitMs = 600000) {
        long calls = 0;
        const uint32_t start = FakeClock::Now;
        for (;;) {
            bool busy = false;
            for (Pair &p : pairs) {
                for (bool isTx : {true, false}) {
                    bool &ended = isTx ? p.txEnded : p.rxEnded;
                    if (ended) continue;
                    const int32_t port = isTx ? p.tx : p.rx;
                    Spy::Step(port);
                    calls++;
                    if (ktGetParameter(port, ParState) == IDLE) {
                        ended = true;
                        (isTx ? p.txCode : p.rxCode) = ktGetParameter(port, ParErrorCode);
                    } else {
                        busy = true;
                    }
                }
            }
            if (!busy || FakeClock::Now - start > limitMs) break;
            // Lines are not read here: at debug level 0 only errors reach a ring.
            FakeClock::Advance(1);
        }
        return calls;
    }
};

// The main promise: 128 transfers in every protocol at once, each to its own
// directory, and every file arrives identical with both ends reporting success.
TEST_F(ManyPortsTest, OneHundredTwentyEightTransfersAtOnceAllArriveIntact) {
    Spy::Install();
    std::vector<Pair> pairs;
    for (int32_t k = 0; k < kPairs; k++) pairs.push_back(MakePair(k));
    for (const Pair &p : pairs) {
        ASSERT_EQ(ktStartTx(p.tx, List(p).c_str(), p.mode->oneK, p.mode->batch), 1);
        ASSERT_EQ(ktStartRx(p.rx, p.mode->batch ? "" : p.files[0].name.c_str(), p.mode->start, p.mode->batch), 1);
    }
    const long calls = DriveAll(pairs);

    int good = 0;
    for (const Pair &p : pairs) {
        SCOPED_TRACE("ports " + std::to_string(p.tx) + "->" + std::to_string(p.rx) + ", " + p.mode->label);
        EXPECT_TRUE(p.txEnded && p.rxEnded) << "still running: sender state " << ktGetParameter(p.tx, ParState)
                                            << ", receiver state " << ktGetParameter(p.rx, ParState);
        EXPECT_EQ(p.txCode, 0);
        EXPECT_EQ(p.rxCode, 0);
        std::set<std::string> want;
        for (const SentFile &f : p.files) want.insert(f.name);
        // Each receiver wrote into its own directory, exactly the files sent to it.
        EXPECT_EQ(FilesIn(p.rxDir), want);
        bool same = true;
        for (const SentFile &f : p.files) {
            const std::string have = ReadFile(p.rxDir + "/" + f.name);
            const std::string expect = p.mode->batch ? f.bytes : Filled(f.bytes);
            if (have != expect) same = false;
            EXPECT_TRUE(have == expect) << f.name << ": " << have.size() << " bytes, want " << expect.size();
        }
        if (same && p.txCode == 0 && p.rxCode == 0) good++;
    }
    EXPECT_EQ(good, kPairs);
    // A step works on its own port and line only, and does a bounded amount of
    // component work however many ports are busy.
    EXPECT_EQ(Spy::Foreign, 0) << "steps touched the lines of other ports";
    EXPECT_LE(Spy::MaxPerStep, 12) << "component calls in one step";
    EXPECT_GT(calls, 0);
}

// Work per step, counted: the same transfers cost exactly the same steps and the
// same component calls whether their pairs run alone or beside 116 others. Each
// pair depends only on its own line and the shared clock, so the counts must be
// equal, not merely close; counted work is exact where time is noisy, and would
// show a step that did anything for the other ports.
TEST_F(ManyPortsTest, WorkOfATransferDoesNotGrowWithBusyPorts) {
    Spy::Install();
    struct Work {
        long steps[2 * kModeCount];
        long calls[2 * kModeCount];
    };
    auto run = [&](int32_t busyPairs, Work *w) {
        std::vector<Pair> pairs;
        for (int32_t k = 0; k < busyPairs; k++) pairs.push_back(MakePair(k));
        for (const Pair &p : pairs) {
            ASSERT_EQ(ktStartTx(p.tx, List(p).c_str(), p.mode->oneK, p.mode->batch), 1);
            ASSERT_EQ(ktStartRx(p.rx, p.mode->batch ? "" : p.files[0].name.c_str(), p.mode->start, p.mode->batch),
                      1);
        }
        Spy::Reset();
        DriveAll(pairs);
        for (const Pair &p : pairs) {
            ASSERT_TRUE(p.txEnded && p.rxEnded) << p.mode->label;
            ASSERT_EQ(p.txCode, 0) << p.mode->label;
            ASSERT_EQ(p.rxCode, 0) << p.mode->label;
        }
        EXPECT_EQ(Spy::Foreign, 0);
        for (int32_t port = 0; port < 2 * kModeCount; port++) {
            w->steps[port] = Spy::StepsOf[port];
            w->calls[port] = Spy::CallsOf[port];
        }
    };
    // One pair per mode alone, then the same twelve transfers again with 116
    // more pairs busy beside them, on fresh cables.
    Work alone{}, crowded{};
    run(kModeCount, &alone);
    if (HasFatalFailure()) return;
    for (int32_t p = 0; p < 256; p++) rvxClose(p);
    for (int32_t k = 0; k < kPairs; k++) ASSERT_EQ(rvxLink(2 * k, 2 * k + 1), 0);
    run(kPairs, &crowded);
    if (HasFatalFailure()) return;
    for (int32_t port = 0; port < 2 * kModeCount; port++) {
        SCOPED_TRACE(std::string(kModes[port / 2].label) + (port % 2 ? " receiver" : " sender"));
        EXPECT_GT(alone.steps[port], 0);
        EXPECT_EQ(crowded.steps[port], alone.steps[port]) << "driver steps";
        EXPECT_EQ(crowded.calls[port], alone.calls[port]) << "component calls";
    }
}

// Time per step, measured: ports waiting for their first packet (the commonest
// state of a port an application serves) cost the same per call whether 2 ports
// are acquired, open and busy, or all 256. The clock is frozen, so every call
// does the same work. The two sizes are set up afresh and measured in turn, many
// times, and their medians compared with a loose bound, so a loaded machine
// slows both alike.
TEST_F(ManyPortsTest, TimePerStepIsFlatFromTwoTo256BusyPorts) {
    constexpr int kCallsPerSample = 256 * 64;
    auto sample = [](int32_t ports) {
        for (int32_t p = 0; p < 256; p++) rvxClose(p);
        EXPECT_EQ(ktAcquire(0, ports - 1), 0);
        for (int32_t k = 0; k < ports / 2; k++) EXPECT_EQ(rvxLink(2 * k, 2 * k + 1), 0);
        for (int32_t p = 0; p < ports; p++) EXPECT_EQ(ktStartRx(p, "", 'C', 1), 1);
        // The first steps send each port's start character; after that each call
        // looks at its line, finds nothing, and checks its wait.
        for (int i = 0; i < 8; i++)
            for (int32_t p = 0; p < ports; p++) ktDriver(p);
        auto t0 = std::chrono::steady_clock::now();
        for (int round = 0; round < kCallsPerSample / ports; round++)
            for (int32_t p = 0; p < ports; p++) ktDriver(p);
        auto t1 = std::chrono::steady_clock::now();
        // Every port is still waiting: the measurement ran what it meant to.
        for (int32_t p = 0; p < ports; p++) EXPECT_EQ(ktGetParameter(p, ParState), RX_AWAIT_FIRST) << p;
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / kCallsPerSample;
    };
    sample(2);
    sample(256);  // warm both paths
    std::vector<double> two, all;
    for (int rep = 0; rep < 31; rep++) {
        two.push_back(sample(2));
        all.push_back(sample(256));
        if (HasFailure()) return;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double m2 = median(two), m256 = median(all);
    printf("[ many ports ] time per step: %.1f ns with 2 ports, %.1f ns with 256\n", m2, m256);
    EXPECT_LT(m256, 4 * m2) << "a step costs " << m256 << " ns with 256 ports, " << m2 << " ns with 2";
}

}  // namespace
