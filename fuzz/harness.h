// What every fuzz target shares: a reader over the fuzz input, a fake clock, a
// sandbox directory that nothing may be created outside of, checked file calls,
// one library port joined to a peer end by a virtual null-modem, and frame
// building with a check value computed here (not by the library), so a target can
// hand the library packets that pass or fail their check on purpose.
//
// A broken invariant ends the run with fz::Fail, which aborts: libFuzzer keeps
// the input as a crash artifact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fz {

// The library port under test and the virtual line's other end, which the
// target plays.
constexpr int32_t kLib = 0;
constexpr int32_t kPeer = 1;

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;

[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The fuzz input read front to back; past its end every read answers zero bytes,
// so a short input still decodes to a complete configuration.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool More() const { return i_ < n_; }
    uint8_t Byte() { return i_ < n_ ? p_[i_++] : 0; }
    uint16_t Word() {
        uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | (Byte() << 8));
    }
    // Up to want bytes; *got tells how many there were.
    const uint8_t *Take(size_t want, size_t *got) {
        size_t left = n_ - i_;
        *got = want < left ? want : left;
        const uint8_t *at = p_ + i_;
        i_ += *got;
        return at;
    }
    // Everything not read yet.
    const uint8_t *Rest(size_t *got) { return Take(n_ - i_, got); }

  private:
    const uint8_t *p_;
    size_t n_;
    size_t i_ = 0;
};

// The clock of both the library and the virtual line. It moves only when a target
// moves it, so a minute of waiting costs nothing.
struct Clock {
    static uint32_t Now;
    static uint32_t Tick();
    static void Advance(uint32_t ms) { Now += ms; }
};

// Settings a target decodes from its input. The defaults are the library's own.
struct Config {
    uint32_t ClockStart = 1000;
    int32_t TimeUnit = 1000;
    int32_t WaitFactor = 2;
    int32_t RxWaitFactor = 5;
    int32_t AckWaitFactor = 10;
    int32_t StartTimeoutSeconds = 60;
    int32_t NakShortPackets = 1;
    int32_t PadChar = 0x1A;
    int32_t Debug = 0;
    int32_t Baud = 0;       // both directions of the line; 0 unpaced
    int32_t LatencyMs = 0;  // both directions
    // Longest single wait of the receiver or the sender that the settings allow,
    // in ms: a transfer left without input must have ended, or be in a wait that
    // is documented to last, after a few of these.
    uint32_t LongestWait(bool sender) const;
    // Time the line needs to deliver bytes queued on it, in ms.
    uint32_t LineTime(int32_t queued) const;
};

// timing: bits 0-1 time unit (1000, 100, 10, 1 ms), bits 2-3 clock start (also
// just before the 32-bit wrap and the signed wrap), bits 4-7 wait factor.
// waits: bits 0-3 receive wait factor, bits 4-7 answer wait factor.
// line: 0 unpaced, 1 unpaced with 20 ms latency, 2 115200 baud, 3 9600 baud.
// A zero field keeps the default.
void DecodeTiming(uint8_t timing, uint8_t waits, Config *c);
void DecodeLine(int line, Config *c);

// Failures of the file calls, as a full disk or a bad medium gives them.
struct Faults {
    int64_t WriteBudget = -1;  // bytes FileWrite takes before it runs short; -1 no limit
    int64_t ReadBudget = -1;   // bytes FileRead gives before it runs short
    bool CreateFails = false;
    bool OpenFails = false;
    bool SeekFails = false;    // a file's length cannot be measured
};
// bits 0-2 the budget of both FileWrite and FileRead (none for 0..3, else 0,
// 100, 1000, 3000 bytes); bit 3 FileCreate and FileOpenRead fail; bit 4 FileSeek
// fails. Zero: no faults.
void DecodeFaults(uint8_t b, Faults *f);
// For the session begun next (BeginSession clears them otherwise).
void SetFaults(const Faults &f);

// The sandbox: root/ holds rx/ (the receive directory) and tx/ (the files a
// sender reads). Every file the library creates passes the checked FileCreate,
// which takes only a name directly inside rx/; EndSession also looks at root/
// itself, so a creation beside the directory would show even if it slipped by.
struct Sandbox {
    std::string Root, Rx, Tx;
};
const Sandbox &Box();

// Once per process: the sandbox and the library's clock hook-up.
void Init();

// Arms the library for one input: settings back to their defaults and then c,
// the checked file calls, the fake clock, port kLib acquired with its directory
// set to directory, and the virtual line kLib <-> kPeer.
void BeginSession(const Config &c, const std::string &directory);
// The same for a sender on port kLib and a receiver on port kPeer of the library,
// joined by the virtual line, with the receive and send directories. The target
// plays no end of the line.
void BeginLoopSession(const Config &c, const std::string &rxDirectory, const std::string &txDirectory);
// Ends whatever runs, checks that no file stays open, releases the library,
// closes the line and checks the sandbox: nothing beside rx/ and tx/, nothing
// but plain files in rx/ (removed for the next input), tx/ as the target left it.
void EndSession();

// Files created through the library since BeginSession, in order (the part after
// the directory), and the handles it holds open now.
const std::vector<std::string> &Created();
size_t OpenHandles();
// A sender never creates a file; a target that plays one sets this.
void ForbidCreate(bool forbid);

// Bytes onto the line towards the library.
void PeerPut(const uint8_t *bytes, size_t n);
inline void PeerPut(const std::string &s) { PeerPut(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }
void PeerSetCts(int on);
// The peer closes its end: the library's next reads and writes fail with
// RVX_IO_ERROR. Later puts are dropped.
void PeerHangUp();
bool PeerOpen();

// What the library has sent, read off the line by PeerTake.
struct PeerLog {
    uint64_t Total = 0;
    uint64_t Count[256] = {};
    std::string Recent;  // the last bytes, at most 64
};
// Reads everything waiting at the peer end into the log; answers how many.
size_t PeerTake(PeerLog *log);

// One ktDriver call with the checks every call gets: a result the header allows,
// an error code from the known list once idle, no file left open once idle.
// Answers the state after the call (ParState).
int32_t Drive(bool receiver, int32_t port = kLib);

// Up to `calls` Drive calls on kLib, each followed by PeerTake and `step` ms on
// the clock; stops early once the transfer is idle. Answers the last state.
int32_t DriveSteps(bool receiver, int calls, uint32_t step, PeerLog *log);

// One opcode of the driving loops: bits 6-7 its kind (0 bytes from the peer,
// 1 and 2 the target's own, 3 a wait), bits 0-3 the driver calls (1 to 16),
// bits 4-5 the ms between them (kinds 0-2: 0, 1, 10, 100; a wait: 10, 100,
// 1000, 5000).
struct Op {
    int Kind;
    int Calls;
    uint32_t Step;
};
inline Op DecodeOp(uint8_t op) {
    static const uint32_t kSteps[4] = {0, 1, 10, 100};
    static const uint32_t kWaitSteps[4] = {10, 100, 1000, 5000};
    const int kind = op >> 6;
    return {kind, 1 + (op & 0x0F), kind == 3 ? kWaitSteps[(op >> 4) & 3] : kSteps[(op >> 4) & 3]};
}
// Kind 0's operand: a count byte, then that many bytes the peer sends.
inline void PutPeerBytes(Input &in) {
    size_t got = 0;
    const uint8_t *bytes = in.Take(in.Byte(), &got);
    PeerPut(bytes, got);
}

// The clock step of a call once the input is spent: 1 ms while the transfer
// moves (its state changed or it sent something), since a sender that needs no
// replies still takes a call per state for each packet; else 10 ms for the
// first 5 s and 100 ms after, so the longest waits pass in a few thousand calls.
inline uint32_t DrainStep(uint32_t elapsed, bool moved) { return moved ? 1 : elapsed < 5000 ? 10 : 100; }
// Calls after which a transfer without input counts as hung whatever the clock says.
constexpr uint32_t kDrainCallLimit = 500000;

// Check values as a sender computes them: 8-bit sum, CRC-16 (poly 0x1021, init 0).
uint8_t Sum8(const uint8_t *data, size_t n);
uint16_t Crc16(const uint8_t *data, size_t n);
// header blk cmp data check; checksum when checksum is true, else CRC high, low.
// damage is XORed into the check value.
std::string Frame(uint8_t header, uint8_t blk, uint8_t cmp, const uint8_t *data, size_t n, bool checksum,
                  uint16_t damage = 0);

// Whether a result code is one the header lists.
bool KnownResult(int32_t code);

}  // namespace fz
