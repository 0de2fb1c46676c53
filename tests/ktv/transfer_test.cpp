// End-to-end transfers of the library against itself: a sender on one port and a
// receiver on another, joined by a virtual null-modem (fake clock) or by a pty pair
// (real clock). What is checked is what a user sees: the files that arrive, their
// names and sizes, and both result codes.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kermit.h"
#include "support.h"

namespace {

using kttest::FilesIn;
using kttest::Filled;
using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using kttest::WriteFile;

constexpr int32_t kTx = 0;
constexpr int32_t kRx = 1;
constexpr int32_t kNak = 0x15;
constexpr char kFill = 0x1A;

struct SentFile {
    std::string name;
    std::string bytes;
};

std::string Describe(const std::string &got, const std::string &want) {
    std::ostringstream s;
    s << "got " << got.size() << " bytes, want " << want.size();
    size_t n = std::min(got.size(), want.size());
    size_t i = 0;
    while (i < n && got[i] == want[i]) i++;
    if (i < n || got.size() != want.size()) s << ", first difference at " << i;
    return s.str();
}

// The files used throughout: the packet boundaries of 128 and 1024 bytes and their
// neighbours, an empty file, a file ending in bytes equal to the fill (which only a
// receiver that trusts the announced size can keep), and one large random file.
std::vector<SentFile> StandardFiles() {
    std::vector<SentFile> files;
    const size_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 2 * 1024 + 952};
    uint32_t seed = 1;
    for (size_t n : sizes) {
        char name[32];
        snprintf(name, sizeof name, "s%04zu.bin", n);
        files.push_back({name, RandomBytes(n, seed++)});
    }
    std::string tail = RandomBytes(300, 77);
    tail.replace(290, 10, 10, kFill);
    files.push_back({"fill_tail.bin", tail});
    files.push_back({"random.bin", RandomBytes(300 * 1024 + 17, 99)});
    return files;
}

// Both ends' results after one drive. A side that never ended is reported as
// still running and then aborted, so a hang shows as a failed case.
struct Outcome {
    int32_t tx = 0;
    int32_t rx = 0;
    bool txEnded = false;
    bool rxEnded = false;
    bool Ok() const { return txEnded && rxEnded && tx == 0 && rx == 0; }
};

std::string Show(const Outcome &o) {
    std::ostringstream s;
    s << "sender " << (o.txEnded ? std::to_string(o.tx) : "still running") << ", receiver "
      << (o.rxEnded ? std::to_string(o.rx) : "still running");
    return s.str();
}

class TransferTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Each step's zero-length sleep only costs time under a fake clock.
        g_Plat.Yield = [] {};
        Acquire(0, 1);
        ASSERT_EQ(rvxLink(kTx, kRx), 0);
        // A paced line with a little latency, so packets arrive over several
        // steps as they do on a cable, not all at once. Fast enough that a
        // YMODEM-G sender stepped once a millisecond does not run far ahead of it
        // (that case has a test of its own).
        SetBaud(1000000);
        for (int32_t p : {kTx, kRx}) ASSERT_EQ(rvxSetLine(p, RVX_SIM_LATENCY_MS, 2), 2);
        txDir_ = TempDir();
        ASSERT_EQ(ktSetString(kTx, StrDirectory, txDir_.c_str()), static_cast<int32_t>(txDir_.size()));
        NewReceiveDir();
        ktDebug(1);
    }

    void SetBaud(int32_t baud) {
        for (int32_t p : {kTx, kRx}) ASSERT_EQ(rvxSetLine(p, RVX_LINE_BAUD, baud), baud);
    }

    void NewReceiveDir() {
        rxDir_ = TempDir();
        ASSERT_EQ(ktSetString(kRx, StrDirectory, rxDir_.c_str()), static_cast<int32_t>(rxDir_.size()));
    }

    void Put(const std::vector<SentFile> &files) {
        for (const SentFile &f : files) WriteFile(txDir_ + "/" + f.name, f.bytes);
    }

    static std::string List(const std::vector<SentFile> &files) {
        std::string list;
        for (const SentFile &f : files) list += (list.empty() ? "" : ",") + f.name;
        return list;
    }

    // Keeps the latest lines of both rings, so a failure can show how it came about
    // however many lines the transfer produced.
    void Collect() {
        for (int32_t p : {kTx, kRx})
            for (const std::string &line : kttest::Drain(p)) {
                lines_.push_back((p == kTx ? "tx| " : "rx| ") + line);
                if (lines_.size() > 60) lines_.pop_front();
            }
    }

    std::string Tail() const {
        std::string s = "\nlast lines of the rings:\n";
        for (const std::string &l : lines_) s += "  " + l + "\n";
        return s;
    }

    // Steps both ports once per fake millisecond until both are idle. Once one side
    // has ended, the other gets `grace` ms to end too: a single-file receiver
    // waiting for its first packet would otherwise ask forever.
    Outcome Drive(int32_t tx = kTx, int32_t rx = kRx, uint32_t limitMs = 900000, uint32_t grace = 30000) {
        Outcome o;
        const uint32_t start = FakeClock::Now;
        uint32_t firstEnd = 0;
        while (!(o.txEnded && o.rxEnded)) {
            uint32_t now = FakeClock::Now;
            if (now - start > limitMs || (firstEnd && now - firstEnd > grace)) break;
            if (!o.txEnded) {
                ktDriver(tx);
                if (ktGetParameter(tx, ParState) == 0) {
                    o.txEnded = true;
                    o.tx = ktGetParameter(tx, ParErrorCode);
                }
            }
            if (!o.rxEnded) {
                ktDriver(rx);
                if (ktGetParameter(rx, ParState) == 0) {
                    o.rxEnded = true;
                    o.rx = ktGetParameter(rx, ParErrorCode);
                }
            }
            if ((o.txEnded || o.rxEnded) && !firstEnd) firstEnd = now;
            Collect();
            FakeClock::Advance(1);
        }
        if (!o.txEnded) ktAbort(tx);
        if (!o.rxEnded) ktAbort(rx);
        return o;
    }

    std::string txDir_, rxDir_;
    std::deque<std::string> lines_;
};

// ---------------------------------------------------------------------------
// Every mode the receiver can ask for, single file and batch, with and without
// 1024-byte packets.

struct Mode {
    const char *label;
    int32_t start;  // the receiver's start character
    int32_t batch;
    int32_t oneK;
};

const Mode kModes[] = {
    {"Checksum", kNak, 0, 0},    {"Checksum1K", kNak, 0, 1},   {"Crc", 'C', 0, 0},
    {"Crc1K", 'C', 0, 1},        {"SingleG", 'G', 0, 0},       {"SingleG1K", 'G', 0, 1},
    {"BatchChecksum", kNak, 1, 0}, {"BatchChecksum1K", kNak, 1, 1}, {"Ymodem", 'C', 1, 0},
    {"Ymodem1K", 'C', 1, 1},     {"YmodemG", 'G', 1, 0},       {"YmodemG1K", 'G', 1, 1},
    {"Zmodem", KT_ZMODEM, KT_ZMODEM, 1},
    {"Kermit", KT_KERMIT, KT_KERMIT, 1},
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.label; }

class TransferModeTest : public TransferTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // One transfer of `files` (one file unless batch); checks both results and
    // exactly the files that arrive.
    void SendAndCheck(const std::vector<SentFile> &files) {
        const Mode &m = GetParam();
        NewReceiveDir();
        Put(files);
        ASSERT_EQ(ktStartTx(kTx, List(files).c_str(), m.oneK, m.batch), 1);
        const char *rxName = m.batch ? "" : files[0].name.c_str();
        ASSERT_EQ(ktStartRx(kRx, rxName, m.start, m.batch), 1);
        Outcome o = Drive();
        std::string what = "sending " + List(files).substr(0, 60);
        ASSERT_TRUE(o.Ok()) << what << ": " << Show(o) << Tail();

        std::set<std::string> want;
        for (const SentFile &f : files) want.insert(f.name);
        EXPECT_EQ(FilesIn(rxDir_), want) << what;
        for (const SentFile &f : files) {
            std::string got = ReadFile(rxDir_ + "/" + f.name);
            std::string expect = m.batch ? f.bytes : Filled(f.bytes);
            EXPECT_TRUE(got == expect) << f.name << ": " << Describe(got, expect) << Tail();
        }
    }
};

TEST_P(TransferModeTest, EachFileArrivesIntact) {
    for (const SentFile &f : StandardFiles()) {
        SCOPED_TRACE(f.name);
        SendAndCheck({f});
        if (HasFatalFailure()) return;
    }
}

class TransferBatchTest : public TransferModeTest {};

TEST_P(TransferBatchTest, WholeListInOneBatch) {
    // The empty file sits in the middle: its packet 0 is followed at once by EOT,
    // and the files after it must still come.
    std::vector<SentFile> files = StandardFiles();
    std::rotate(files.begin(), files.begin() + 1, files.begin() + 4);
    ASSERT_EQ(files[3].bytes.size(), 0u);
    SendAndCheck(files);
}

std::string ModeName(const ::testing::TestParamInfo<Mode> &i) { return i.param.label; }

std::vector<Mode> BatchModes() {
    std::vector<Mode> modes;
    for (const Mode &m : kModes)
        if (m.batch) modes.push_back(m);
    return modes;
}

INSTANTIATE_TEST_SUITE_P(Transfer, TransferModeTest, ::testing::ValuesIn(kModes), ModeName);
INSTANTIATE_TEST_SUITE_P(Transfer, TransferBatchTest, ::testing::ValuesIn(BatchModes()), ModeName);

// Empty files first, twice in a row and last in a batch: each has packet 0 and EOT
// and nothing between, and each must arrive as an empty file, not as fill.
TEST_F(TransferTest, BatchOfEmptyFilesArrivesEmpty) {
    std::vector<SentFile> files = {{"e1", ""}, {"e2", ""}, {"one", "x"}, {"e3", ""}};
    Put(files);
    ASSERT_EQ(ktStartTx(kTx, "e1,e2,one,e3", 1, 1), 1);
    ASSERT_EQ(ktStartRx(kRx, nullptr, 'C', 1), 1);
    Outcome o = Drive();
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    EXPECT_EQ(FilesIn(rxDir_), (std::set<std::string>{"e1", "e2", "one", "e3"}));
    for (const SentFile &f : files) EXPECT_EQ(ReadFile(rxDir_ + "/" + f.name), f.bytes) << f.name;
}

// The same two ports carry one transfer after another in both directions: nothing
// left over from one (a late start character, an ACK) may spoil the next.
TEST_F(TransferTest, BackToBackTransfersBothWays) {
    std::string rxDirOfTx = TempDir();
    std::string txDirOfRx = TempDir();
    const std::string a = RandomBytes(5000, 5), b = RandomBytes(2100, 6);
    WriteFile(txDir_ + "/a.bin", a);
    WriteFile(txDirOfRx + "/b.bin", b);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // port 0 -> port 1, a YMODEM batch
        ASSERT_EQ(ktSetString(kTx, StrDirectory, txDir_.c_str()), static_cast<int32_t>(txDir_.size()));
        ASSERT_EQ(ktSetString(kRx, StrDirectory, rxDir_.c_str()), static_cast<int32_t>(rxDir_.size()));
        ASSERT_EQ(ktStartTx(kTx, "a.bin", 1, 1), 1);
        ASSERT_EQ(ktStartRx(kRx, "", 'C', 1), 1);
        Outcome o = Drive();
        ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
        EXPECT_EQ(ReadFile(rxDir_ + "/a.bin"), a);
        // port 1 -> port 0, XMODEM checksum: the roles swap on the same link (the
        // ring lines keep their port labels)
        ASSERT_EQ(ktSetString(kRx, StrDirectory, txDirOfRx.c_str()), static_cast<int32_t>(txDirOfRx.size()));
        ASSERT_EQ(ktSetString(kTx, StrDirectory, rxDirOfTx.c_str()), static_cast<int32_t>(rxDirOfTx.size()));
        ASSERT_EQ(ktStartTx(kRx, "b.bin", 0, 0), 1);
        ASSERT_EQ(ktStartRx(kTx, "b.got", kNak, 0), 1);
        o = Drive(kRx, kTx);
        ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
        EXPECT_EQ(ReadFile(rxDirOfTx + "/b.got"), Filled(b));
    }
}

// In 'G' mode nothing answers a data packet, so nothing slows the sender down: it
// can hand packets to the serial component faster than a 115200-baud line carries
// them, here about ten times faster. The file must still arrive; the sender's
// waits for the ACK of its EOT must not run out while its own data are still
// queued for the line.
TEST_F(TransferTest, GModeSenderOnASlowLine) {
    SetBaud(115200);
    const std::string bytes = RandomBytes(300 * 1024 + 5, 41);
    WriteFile(txDir_ + "/g.bin", bytes);
    for (int32_t batch : {0, 1}) {
        SCOPED_TRACE(batch ? "YMODEM-G" : "XMODEM-G");
        NewReceiveDir();
        ASSERT_EQ(ktStartTx(kTx, "g.bin", 1, batch), 1);
        ASSERT_EQ(ktStartRx(kRx, batch ? "" : "g.bin", 'G', batch), 1);
        Outcome o = Drive();
        EXPECT_TRUE(o.Ok()) << Show(o) << Tail();
        std::string got = ReadFile(rxDir_ + "/g.bin");
        std::string want = batch ? bytes : Filled(bytes);
        EXPECT_TRUE(!o.Ok() || got == want) << Describe(got, want);
        // A failed sender's CAN bytes may still be on their way.
        for (int i = 0; i < 60000 && (rvxTxQue(kTx) > 0 || rvxRxQue(kRx) > 0); i++) {
            rvxRxFlush(kRx);
            FakeClock::Advance(1);
        }
    }
}

// A 'G' batch of many small files, with the sender polled the way ktv32.h shows
// (a step, then a wait on its line of up to 10 ms that ends when bytes arrive) and
// the receiver every millisecond. The receiver sends its start character once per
// file; the batch's time goes to the data and the holds after packet 0, not to
// waits for a start character that had already come. At 9600 baud the line, not
// the sender's steps, sets the pace of the data.
TEST_F(TransferTest, GModeBatchOfSmallFilesIsPacedByItsData) {
    SetBaud(9600);
    for (int32_t p : {kTx, kRx}) ASSERT_EQ(rvxSetLine(p, RVX_SIM_LATENCY_MS, 0), 0);
    const int kFiles = 10;
    const size_t kSize = 2000;
    std::vector<SentFile> files;
    for (int i = 0; i < kFiles; i++)
        files.push_back({"g" + std::to_string(i) + ".bin", RandomBytes(kSize, 200 + static_cast<uint32_t>(i))});
    Put(files);
    ASSERT_EQ(ktStartTx(kTx, List(files).c_str(), 1, 1), 1);
    ASSERT_EQ(ktStartRx(kRx, "", 'G', 1), 1);
    Outcome o;
    const uint32_t start = FakeClock::Now;
    uint32_t txWoke = start;
    int32_t txQueue = 0;
    while (!(o.txEnded && o.rxEnded) && FakeClock::Now - start < 600000) {
        const int32_t arrived = rvxRxQue(kTx);
        if (!o.txEnded && (FakeClock::Now - txWoke >= 10 || arrived > txQueue)) {
            ktDriver(kTx);
            txWoke = FakeClock::Now;
            txQueue = rvxRxQue(kTx);
            if (ktGetParameter(kTx, ParState) == 0) {
                o.txEnded = true;
                o.tx = ktGetParameter(kTx, ParErrorCode);
            }
        }
        // The receiver answers at once: it runs until its state stands still.
        for (int i = 0; i < 20 && !o.rxEnded; i++) {
            const int32_t before = ktGetParameter(kRx, ParState);
            ktDriver(kRx);
            const int32_t after = ktGetParameter(kRx, ParState);
            if (after == 0) {
                o.rxEnded = true;
                o.rx = ktGetParameter(kRx, ParErrorCode);
            }
            if (after == before) break;
        }
        Collect();
        FakeClock::Advance(1);
    }
    if (!o.txEnded) ktAbort(kTx);
    if (!o.rxEnded) ktAbort(kRx);
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    for (const SentFile &f : files) EXPECT_EQ(ReadFile(rxDir_ + "/" + f.name), f.bytes) << f.name;
    // Per file: packet 0, one 1024-byte and eight 128-byte packets and EOT, 2,227
    // bytes or 2,320 ms at 9600 baud; the hold of a quarter unit after packet 0;
    // the turns of EOT and the next packet 0. A start character waited for again
    // costs 2 s a file.
    const uint32_t elapsed = FakeClock::Now - start;
    EXPECT_LT(elapsed, static_cast<uint32_t>(kFiles) * (2320 + 250 + 300)) << elapsed << " ms";
}

// ---------------------------------------------------------------------------
// The EOT of a file without a size is acknowledged only once the line stays quiet
// after it. Whatever the time unit and wait factor, and however the application
// polls, that hold must end before the sender loses patience and sends its EOT
// again, or the two keep answering each other until both time out.

struct Burst {
    uint32_t period;  // ms between bursts
    int calls;        // calls of each port per burst, alternating
};

TEST_F(TransferTest, UnsizedEotIsTakenAtEveryTimeUnitAndPollingRate) {
    ktDebug(0);
    SetBaud(0);
    for (int32_t p : {kTx, kRx}) ASSERT_EQ(rvxSetLine(p, RVX_SIM_LATENCY_MS, 0), 0);
    const std::string bytes = RandomBytes(3000, 61);
    WriteFile(txDir_ + "/u.bin", bytes);
    for (int32_t unit : {1, 3, 5, 8, 10, 40, 100, 1000}) {
        for (int32_t factor : {1, 2, 5, 10}) {
            // the application's loop: every millisecond or a quarter unit apart, one
            // call or a dozen each time
            const uint32_t slow = static_cast<uint32_t>(std::max(1, unit / 4));
            for (Burst b : {Burst{1, 1}, Burst{1, 12}, Burst{slow, 1}, Burst{slow, 12}}) {
                // A sender takes about ten calls from an ACK to its next header, which
                // the receiver awaits for WaitFactor units: a slower loop cannot work
                // at all, EOT or not.
                if (static_cast<int64_t>(b.calls) * unit * factor < 12 * static_cast<int64_t>(b.period)) continue;
                SCOPED_TRACE("TimeUnit " + std::to_string(unit) + ", WaitFactor " + std::to_string(factor) +
                             ", " + std::to_string(b.calls) + " calls every " + std::to_string(b.period) + " ms");
                ASSERT_EQ(ktSetParameter(kTx, ParTimeUnit, unit), unit);
                ASSERT_EQ(ktSetParameter(kTx, ParWaitFactor, factor), factor);
                NewReceiveDir();
                ASSERT_EQ(ktStartTx(kTx, "u.bin", 0, 0), 1);
                ASSERT_EQ(ktStartRx(kRx, "u.bin", 'C', 0), 1);
                Outcome o;
                for (uint32_t t = 0; t < 600000 && !(o.txEnded && o.rxEnded); t += b.period) {
                    for (int i = 0; i < b.calls; i++)
                        for (int32_t p : {kTx, kRx}) {
                            bool &ended = p == kTx ? o.txEnded : o.rxEnded;
                            if (ended) continue;
                            ktDriver(p);
                            if (ktGetParameter(p, ParState) == 0) {
                                ended = true;
                                (p == kTx ? o.tx : o.rx) = ktGetParameter(p, ParErrorCode);
                            }
                        }
                    Collect();
                    FakeClock::Advance(b.period);
                }
                if (!o.txEnded) ktAbort(kTx);
                if (!o.rxEnded) ktAbort(kRx);
                ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
                EXPECT_TRUE(ReadFile(rxDir_ + "/u.bin") == Filled(bytes));
                for (const std::string &l : lines_)
                    EXPECT_EQ(l.find("EOT inside a packet"), std::string::npos) << l;
                lines_.clear();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A noisy virtual line: bytes changed, lost and added in both directions. The
// protocol may give up, but a transfer it reports as successful must have
// delivered exactly the file sent.

TEST_F(TransferTest, NoisyLineNeverDeliversAWrongFile) {
    ktDebug(0);
    const int kRuns = 40;
    int ok = 0, wrongButOk = 0, txOkRxFailed = 0;
    std::map<std::string, int> failures;
    for (int run = 0; run < kRuns; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool batch = run % 2 == 1;
        const int32_t oneK = (run / 2) % 2;
        for (int32_t p : {kTx, kRx}) {
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_SEED, 1000 + 2 * run + p), 1000 + 2 * run + p);
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_CORRUPT_PPM, 10), 10);
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_DROP_PPM, 10), 10);
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_INSERT_PPM, 10), 10);
        }
        NewReceiveDir();
        const std::string name = "noisy" + std::to_string(run) + ".bin";
        const std::string bytes = RandomBytes(64 * 1024 + static_cast<size_t>(run) * 37, 500 + static_cast<uint32_t>(run));
        WriteFile(txDir_ + "/" + name, bytes);
        ASSERT_EQ(ktStartTx(kTx, name.c_str(), oneK, batch), 1);
        ASSERT_EQ(ktStartRx(kRx, batch ? "" : name.c_str(), 'C', batch), 1);
        Outcome o = Drive();
        const std::string tail = Tail();
        lines_.clear();
        // Let the line settle so that the next run starts clean: bytes still in
        // flight, or a repeated start character, belong to this run.
        for (int i = 0; i < 3000; i++) {
            rvxRxFlush(kTx);
            rvxRxFlush(kRx);
            FakeClock::Advance(1);
        }
        std::string want = batch ? bytes : Filled(bytes);
        if (o.rxEnded && o.rx == 0) {
            std::string got = ReadFile(rxDir_ + "/" + name);
            if (got == want) {
                ok++;
                if (!(o.txEnded && o.tx == 0)) failures["receiver ok, " + Show(o)]++;
            } else {
                wrongButOk++;
                ADD_FAILURE() << (batch ? "batch" : "single") << " oneK=" << oneK
                              << ": the receiver reported success with a wrong file: " << Describe(got, want) << ", "
                              << Show(o) << tail;
            }
        } else {
            if (o.txEnded && o.tx == 0) txOkRxFailed++;
            failures[Show(o)]++;
        }
    }
    std::string summary;
    for (const auto &f : failures) summary += "; " + std::to_string(f.second) + "x " + f.first;
    // A sender that reports success while its receiver gave up is shown, not
    // failed: a byte added on the line can forge the final ACK.
    printf("[ noisy line ] %d transfers: %d succeeded, %d failed (sender ok but receiver failed: %d)%s\n", kRuns,
           ok, kRuns - ok, txOkRxFailed, summary.c_str());
    EXPECT_EQ(wrongButOk, 0);
    // Ten faults per million bytes each way: most 64 KiB transfers get through.
    EXPECT_GT(ok, kRuns / 2);
}

// ---------------------------------------------------------------------------
// ZMODEM, what needs both of its ends at once: damage on the line, every byte
// value with and without escaping of control characters, the receiver's window,
// and an interrupted file continued where it stopped.

class ZmodemTransferTest : public TransferTest {
  protected:
    // Damage in both directions, from a seed.
    void Damage(int32_t ppm, int32_t seed) {
        for (int32_t p : {kTx, kRx}) {
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_SEED, seed + p), seed + p);
            ASSERT_EQ(rvxSetLine(p, RVX_SIM_CORRUPT_PPM, ppm), ppm);
        }
    }

    void Start(const std::vector<SentFile> &files) {
        Put(files);
        ASSERT_EQ(ktStartTx(kTx, List(files).c_str(), 1, KT_ZMODEM), 1);
        ASSERT_EQ(ktStartRx(kRx, nullptr, KT_ZMODEM, 1), 1);
    }

    Outcome Send(const std::vector<SentFile> &files) {
        Start(files);
        return Drive();
    }

    // Starts the transfer and pulls the cable once the sender has sent `bytes`
    // data bytes: both ends are aborted where they stand.
    void SendAndCut(const std::vector<SentFile> &files, uint32_t bytes) {
        Start(files);
        for (uint32_t t = 0; t < 600000 && static_cast<uint32_t>(ktGetParameter(kTx, ParBytesSent)) < bytes; t++) {
            ktDriver(kTx);
            ktDriver(kRx);
            FakeClock::Advance(1);
        }
        ktAbort(kTx);
        ktAbort(kRx);
    }
};

std::string AllByteValues(int times) {
    std::string s;
    for (int t = 0; t < times; t++)
        for (int c = 0; c < 256; c++) s += static_cast<char>(c);
    return s;
}

TEST_F(ZmodemTransferTest, EveryByteValueArrivesWithAndWithoutEscapingControlCharacters) {
    // The runs of ZDLE, XON, XOFF, CR after '@' and their high-bit twins are what
    // escaping must get right; 0x18 five times in a row must not read as an abort.
    std::string bytes = AllByteValues(8) + std::string(40, '\x18') + "@\r@\x8d" + std::string(40, '\x11');
    for (int32_t escape : {0, 1}) {
        SCOPED_TRACE(escape);
        ktSetParameter(kRx, ParZEscapeCtl, escape);
        Outcome o = Send({{"all.bin", bytes}});
        ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
        EXPECT_TRUE(ReadFile(rxDir_ + "/all.bin") == bytes);
    }
}

TEST_F(ZmodemTransferTest, AWindowIsHonouredAndTheFileStillArrives) {
    const std::string bytes = RandomBytes(40 * 1024 + 3, 5);
    for (int32_t window : {0, 1024, 4096}) {
        SCOPED_TRACE(window);
        ASSERT_EQ(ktSetParameter(kRx, ParZWindow, window), window);
        Outcome o = Send({{"w.bin", bytes}});
        ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
        EXPECT_TRUE(ReadFile(rxDir_ + "/w.bin") == bytes);
    }
    EXPECT_EQ(ktSetParameter(kRx, ParZWindow, 100), KT_RVX_RANGE);
}

// Damaged bytes in both directions: the receiver asks again from the offset it
// holds, and every file still arrives identical.
TEST_F(ZmodemTransferTest, ANoisyLineRecoversByPosition) {
    ktSetParameter(kTx, ParRetryLimit, 10);
    const std::string big = RandomBytes(64 * 1024, 7), small = RandomBytes(3000, 8);
    int recovered = 0;
    for (int32_t seed = 1; seed <= 10; seed++) {
        SCOPED_TRACE(seed);
        Damage(100, seed);  // 10^-4
        Outcome o = Send({{"big.bin", big}, {"small.bin", small}});
        ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
        EXPECT_TRUE(ReadFile(rxDir_ + "/big.bin") == big);
        EXPECT_TRUE(ReadFile(rxDir_ + "/small.bin") == small);
        recovered += ktGetParameter(kRx, ParNakCount) > 0;
    }
    EXPECT_GT(recovered, 0) << "no seed damaged anything: the test shows nothing";
}

TEST_F(ZmodemTransferTest, AnInterruptedFileIsContinuedWhereItStopped) {
    const std::string bytes = RandomBytes(200 * 1024 + 11, 9);
    SendAndCut({{"r.bin", bytes}}, 100 * 1024);
    const std::string part = ReadFile(rxDir_ + "/r.bin");
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), bytes.size());
    ASSERT_EQ(part, bytes.substr(0, part.size()));

    ASSERT_EQ(ktSetParameter(kTx, ParZResume, 1), 1);
    Outcome o = Send({{"r.bin", bytes}});
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    EXPECT_TRUE(ReadFile(rxDir_ + "/r.bin") == bytes);
    // Only the rest went the second time.
    EXPECT_LE(static_cast<uint32_t>(ktGetParameter(kTx, ParBytesSent)), bytes.size() - part.size() + 16 * 1024);
}

TEST_F(ZmodemTransferTest, WithoutResumeAFileThatExistsIsReplaced) {
    WriteFile(rxDir_ + "/x.bin", std::string(50000, 'o'));
    const std::string bytes = RandomBytes(1000, 3);
    Outcome o = Send({{"x.bin", bytes}});
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    EXPECT_TRUE(ReadFile(rxDir_ + "/x.bin") == bytes);
}

// ---------------------------------------------------------------------------
// The library against itself over a real pty pair in real time: the slave opened
// by its path, the master (which has no path to open) by its descriptor.

class TransferPtyTest : public TransferTest {
  protected:
    void SetUp() override {
        kttest::LibraryTest::SetUp();
        g_Plat.TickCount = g_PlatDefault.TickCount;
        rvxSetClock(nullptr);
        Acquire(0, 1);
        termios raw{};
        cfmakeraw(&raw);
        char slaveName[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, slaveName, &raw, nullptr), 0);
        ASSERT_EQ(rvxOpen(kTx, slaveName, 115200), 0) << slaveName;
        std::string masterDevice = "fd:" + std::to_string(master_) + "," + std::to_string(master_);
        ASSERT_EQ(rvxOpen(kRx, masterDevice.c_str(), 0), 0) << masterDevice;
        txDir_ = TempDir();
        ASSERT_EQ(ktSetString(kTx, StrDirectory, txDir_.c_str()), static_cast<int32_t>(txDir_.size()));
        NewReceiveDir();
        ktDebug(1);
    }

    void TearDown() override {
        // The serial component leaves a descriptor it was handed open.
        kttest::LibraryTest::TearDown();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

    // Real-time drive: a port that made no progress waits on its line for a moment.
    Outcome DriveRealTime(int limitSeconds = 60) {
        Outcome o;
        auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point firstEnd{};
        while (!(o.txEnded && o.rxEnded)) {
            auto now = std::chrono::steady_clock::now();
            if (now - start > std::chrono::seconds(limitSeconds)) break;
            if (firstEnd != std::chrono::steady_clock::time_point{} && now - firstEnd > std::chrono::seconds(30))
                break;
            bool moved = false;
            for (int32_t p : {kTx, kRx}) {
                bool &ended = p == kTx ? o.txEnded : o.rxEnded;
                if (ended) continue;
                int32_t before = ktGetParameter(p, ParState);
                ktDriver(p);
                int32_t after = ktGetParameter(p, ParState);
                moved |= after != before;
                if (after == 0) {
                    ended = true;
                    (p == kTx ? o.tx : o.rx) = ktGetParameter(p, ParErrorCode);
                    if (firstEnd == std::chrono::steady_clock::time_point{}) firstEnd = now;
                }
            }
            Collect();
            if (!moved) {
                rvxWait(kRx, 1);
                rvxWait(kTx, 1);
            }
        }
        if (!o.txEnded) ktAbort(kTx);
        if (!o.rxEnded) ktAbort(kRx);
        // The last ACK may still wait in a transmit queue.
        for (int i = 0; i < 100 && (rvxTxQue(kTx) > 0 || rvxTxQue(kRx) > 0); i++) {
            rvxWait(kTx, 1);
            rvxWait(kRx, 1);
        }
        return o;
    }

    int master_ = -1, slave_ = -1;
};

TEST_F(TransferPtyTest, YmodemBatchThenXmodemFile) {
    std::vector<SentFile> files = {
        {"pty_a.bin", RandomBytes(20 * 1024, 31)}, {"pty_b.bin", RandomBytes(33333, 32)}, {"pty_c.bin", ""}};
    Put(files);
    ASSERT_EQ(ktStartTx(kTx, "pty_a.bin,pty_c.bin,pty_b.bin", 1, 1), 1);
    ASSERT_EQ(ktStartRx(kRx, "", 'C', 1), 1);
    Outcome o = DriveRealTime();
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    EXPECT_EQ(FilesIn(rxDir_), (std::set<std::string>{"pty_a.bin", "pty_b.bin", "pty_c.bin"}));
    for (const SentFile &f : files) {
        std::string got = ReadFile(rxDir_ + "/" + f.name);
        EXPECT_TRUE(got == f.bytes) << f.name << ": " << Describe(got, f.bytes);
    }

    // The same line again, now one file by XMODEM-1K with checksums.
    const std::string single = RandomBytes(25 * 1024 + 3, 33);
    WriteFile(txDir_ + "/pty_single.bin", single);
    ASSERT_EQ(ktStartTx(kTx, "pty_single.bin", 1, 0), 1);
    ASSERT_EQ(ktStartRx(kRx, "pty_single.got", kNak, 0), 1);
    o = DriveRealTime();
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    std::string got = ReadFile(rxDir_ + "/pty_single.got");
    EXPECT_TRUE(got == Filled(single)) << Describe(got, Filled(single));
}

}  // namespace

// ---------------------------------------------------------------------------
// Kermit, what needs both of its ends at once: every byte value with each
// prefixing, windows and packet lengths as negotiated, a 7-bit line with
// parity, streaming, and damage on the line.

class KermitTransferTest : public ZmodemTransferTest {
  protected:
    Outcome SendK(const std::vector<SentFile> &files) {
        NewReceiveDir();
        Put(files);
        EXPECT_EQ(ktStartTx(kTx, List(files).c_str(), 1, KT_KERMIT), 1);
        EXPECT_EQ(ktStartRx(kRx, nullptr, KT_KERMIT, 1), 1);
        return Drive();
    }

    void ExpectArrived(const std::vector<SentFile> &files) {
        for (const SentFile &f : files) {
            std::string got = ReadFile(rxDir_ + "/" + f.name);
            EXPECT_TRUE(got == f.bytes) << f.name << ": " << Describe(got, f.bytes) << Tail();
        }
    }

    std::vector<SentFile> Batch(uint32_t seed) {
        std::string bytes = AllByteValues(4) + std::string(300, '~') + std::string(200, '#') + std::string(500, '\0');
        return {{"bytes.bin", bytes}, {"empty.bin", ""}, {"big.bin", RandomBytes(100 * 1024 + 3, seed)}};
    }
};

TEST_F(KermitTransferTest, EveryByteValueArrivesWithEachPrefixing) {
    for (int32_t level : {1, 0, 2}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(ktSetParameter(kTx, ParKCtlPrefix, level), level);
        const std::vector<SentFile> files = Batch(3);
        Outcome o = SendK(files);
        ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
        ExpectArrived(files);
    }
    // A nonzero value other than the levels has always meant every control
    // character.
    EXPECT_EQ(ktSetParameter(kTx, ParKCtlPrefix, 7), 1);
}

// Both ends offer the same settings (they are library-wide); what they agree
// is what goes on the line.
TEST_F(KermitTransferTest, WindowsAndPacketLengthsAsNegotiated) {
    struct Row {
        int32_t window, length, check;
        int32_t dataLimit;  // data characters of a packet, as agreed
    };
    const Row rows[] = {{1, 94, 3, 89}, {31, 9024, 3, 9021}, {4, 500, 2, 498}, {31, 94, 1, 91}, {1, 9024, 1, 9023}};
    for (const Row &w : rows) {
        SCOPED_TRACE("window " + std::to_string(w.window) + " length " + std::to_string(w.length));
        ASSERT_EQ(ktSetParameter(kTx, ParKWindow, w.window), w.window);
        ASSERT_EQ(ktSetParameter(kTx, ParKPacketLength, w.length), w.length);
        ASSERT_EQ(ktSetParameter(kTx, ParKBlockCheck, w.check), w.check);
        const std::vector<SentFile> files = Batch(static_cast<uint32_t>(w.window + w.length));
        Outcome o = SendK(files);
        ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
        ExpectArrived(files);
        const KAgreed &a = Rec(kTx).K.Agreed;
        EXPECT_EQ(a.Window, w.window);
        EXPECT_EQ(a.Check, w.check);
        EXPECT_EQ(Rec(kTx).K.DataLimit, w.dataLimit);
        EXPECT_EQ(a.Long, w.length > 94);
    }
    EXPECT_EQ(ktSetParameter(kTx, ParKWindow, 32), KT_RVX_RANGE);
    EXPECT_EQ(ktSetParameter(kTx, ParKPacketLength, 9025), KT_RVX_RANGE);
    ktSetParameter(kTx, ParKWindow, 31);
    ktSetParameter(kTx, ParKPacketLength, 9024);
    ktSetParameter(kTx, ParKBlockCheck, 3);
}

// A 7-bit line: every byte arrives with its 8th bit cleared, as a UART set
// to 7 data bits delivers it. The parity setting asks for 8th-bit prefixing.
int32_t SevenBitGetBuffer(int32_t port, char *buffer, int32_t count) {
    int32_t n = g_RvxDefault.GetBuffer(port, buffer, count);
    for (int32_t i = 0; i < n; i++) buffer[i] = static_cast<char>(buffer[i] & 0x7F);
    return n;
}

TEST_F(KermitTransferTest, SevenBitLineWithParityUsesEighthBitPrefixing) {
    g_Rvx.GetBuffer = SevenBitGetBuffer;
    ASSERT_EQ(ktSetParameter(kTx, ParKParity, 2), 2);
    const std::vector<SentFile> files = Batch(5);
    Outcome o = SendK(files);
    ktSetParameter(kTx, ParKParity, 0);
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    ExpectArrived(files);
    EXPECT_EQ(Rec(kTx).K.Agreed.Qbin, '&');
}

TEST_F(KermitTransferTest, StreamingWhenBothOfferIt) {
    ktSetParameter(kTx, ParKStreaming, 1);
    const std::vector<SentFile> files = Batch(6);
    Outcome o = SendK(files);
    ktSetParameter(kTx, ParKStreaming, 0);
    ASSERT_TRUE(o.Ok()) << Show(o) << Tail();
    ExpectArrived(files);
    EXPECT_TRUE(Rec(kTx).K.Agreed.Stream);
    EXPECT_TRUE(Rec(kRx).K.Agreed.Stream);
}

// Damaged bytes in both directions at 10^-4: each damaged packet is asked for
// again alone, and every file arrives identical, with windows and without.
TEST_F(KermitTransferTest, ANoisyLineRecoversPacketByPacket) {
    ktSetParameter(kTx, ParRetryLimit, 10);
    int recovered = 0;
    for (int32_t seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE(seed);
        const int32_t window = seed % 2 ? 31 : 1;
        ktSetParameter(kTx, ParKWindow, window);
        Damage(100, seed);
        const std::vector<SentFile> files = {{"a.bin", RandomBytes(64 * 1024, 40 + seed)},
                                             {"b.bin", AllByteValues(2)}};
        Outcome o = SendK(files);
        ASSERT_TRUE(o.Ok()) << "window " << window << ": " << Show(o) << Tail();
        ExpectArrived(files);
        recovered += ktGetParameter(kRx, ParNakCount) + ktGetParameter(kTx, ParNakCount) > 0;
    }
    ktSetParameter(kTx, ParKWindow, 31);
    EXPECT_GT(recovered, 2) << "too few seeds damaged anything: the test shows little";
}
