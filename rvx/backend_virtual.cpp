// The virtual null-modem: two ports of this process joined in memory.
//
// Each direction of the cable holds the bytes one end sent, oldest first. A
// byte is "on the wire" until it is due, then "arrived" at the other end. Due
// times are kept in microseconds on the pacing clock (PacingNowUs()):
//
//   due = max(now + latency, due of the byte before) + one character time
//
// where one character is 10 bits (start, 8 data, stop), 10^7 / baud us; baud 0
// means unpaced (no character time). Character times are summed exactly: a run
// of bytes put back to back shares one Segment, whose byte i is due at
//
//   baseUs + floor((rem + (i + 1) * kCharUnits) / baud)
//
// with rem < baud the fraction of a microsecond carried in from the byte before
// (in units of 1/baud us). So 115200 baud gives 86.805... us per byte, not 86
// or 87, and an hour at 9600 baud takes exactly an hour.
//
// Bytes only ever pass from the wire to "arrived" (the pacing clock never goes
// back), so a direction keeps a count of arrived bytes at the front and the
// Segments of the rest.
//
// The fault model of a port acts on the bytes it sends, at put time: each byte
// may get an extra random byte before it (insert), be lost (drop) or have 1..8
// of its bits flipped (corrupt, a nonzero XOR mask, so it really changes), each
// an independent chance per million drawn from the port's splitmix64 generator.
// The same seed, settings and bytes give the same output.
#include "backend.h"

#include "queue.h"
#include "rvx32.h"

#include <deque>
#include <new>
#include <vector>

namespace rvx {

namespace {

constexpr int64_t kCharUnits = 10000000;       // us * baud per character (10 bits)
constexpr size_t kVirtualBound = 16u << 20;     // bytes in one direction, arrived or not
constexpr int32_t kMaxVirtualBaud = 4000000;
constexpr int32_t kMaxLatencyMs = 3600000;     // an hour
constexpr int32_t kPpm = 1000000;
constexpr int64_t kWakeSlackUs = 1000; // how late a wait may report bytes in the middle of a run
// Held bytes at least this old are reported by any look, though not yet due: a
// wait awake for one line takes along the others' reports due soon, and many
// paced lines wake the process about once per the rest of the moment, not
// once per line.
constexpr int64_t kWakeEarlyUs = kWakeSlackUs * 3 / 4;
// The longest sleep of one round of a wait: the system's sleep takes 32-bit
// microseconds (71.6 minutes). A longer wait sleeps in rounds of this, each
// one looking at the line and the clock again.
constexpr int64_t kLongestSleepUs = 3600000000; // an hour

struct Segment {
    int64_t baseUs;
    uint32_t rem;   // < baud; unused when unpaced
    uint32_t baud;  // 0: every byte is due at baseUs
    uint64_t first; // bytes at the front of the segment already arrived
    uint64_t count; // bytes in the segment, arrived or not
};

// Due time of byte i of s, in us.
int64_t DueUs(const Segment &s, uint64_t i) {
    if (s.baud == 0) return s.baseUs;
    return s.baseUs + static_cast<int64_t>((s.rem + (i + 1) * static_cast<uint64_t>(kCharUnits)) / s.baud);
}

// The due time and carried fraction just past the last byte of s: where a
// segment put straight after it begins.
void EndOf(const Segment &s, int64_t *us, uint32_t *rem) {
    if (s.baud == 0) {
        *us = s.baseUs;
        *rem = 0;
        return;
    }
    uint64_t total = s.rem + s.count * static_cast<uint64_t>(kCharUnits);
    *us = s.baseUs + static_cast<int64_t>(total / s.baud);
    *rem = static_cast<uint32_t>(total % s.baud);
}

// How many bytes of s, counted from its start, are due at nowUs.
uint64_t DueCount(const Segment &s, int64_t nowUs) {
    if (nowUs < s.baseUs) return 0;
    if (s.baud == 0) return s.count;
    int64_t span = nowUs - s.baseUs;
    if (span >= DueUs(s, s.count - 1) - s.baseUs) return s.count;
    // Byte i is due when floor((rem + (i+1)U) / baud) <= span, that is when
    // (i+1)U < (span+1) baud - rem =: limit. span is below the last due time
    // here, so limit stays near count * U and fits.
    int64_t limit = (span + 1) * static_cast<int64_t>(s.baud) - s.rem;
    if (limit <= 0) return 0;
    uint64_t n = static_cast<uint64_t>((limit - 1) / kCharUnits);
    return n < s.count ? n : s.count;
}

struct Direction {
    ByteQueue bytes;          // every byte sent and not yet read, oldest first
    size_t arrived = 0;       // the first `arrived` of them have arrived
    std::deque<Segment> wire; // due times of the rest, in order

    // Moves what is due at nowUs from the wire to arrived.
    void advance(int64_t nowUs) {
        while (!wire.empty()) {
            Segment &s = wire.front();
            uint64_t due = DueCount(s, nowUs);
            if (due > s.first) {
                arrived += static_cast<size_t>(due - s.first);
                s.first = due;
            }
            if (s.first < s.count) return;
            wire.pop_front();
        }
    }

    size_t onWire() const { return bytes.size() - arrived; }

    // Forgets every byte still on the wire.
    void cut() {
        bytes.truncate(arrived);
        wire.clear();
    }
};

struct Link {
    Direction dir[2];           // dir[s]: the bytes side s sent
    bool open[2] = {true, true};
    int32_t cts[2] = {1, 1};    // cts[s]: what the other end of side s reads
};

struct VirtualPort : Port {
    Link *link = nullptr;
    int side = 0;
    // Settings for the bytes this end sends.
    int32_t baud = 0;
    int32_t latencyMs = 0;
    int32_t corruptPpm = 0;
    int32_t dropPpm = 0;
    int32_t insertPpm = 0;
    uint64_t rng = 0; // splitmix64 state; RVX_SIM_SEED sets it
    std::vector<uint8_t> scratch;
};

VirtualPort *Virt(Port *port) { return static_cast<VirtualPort *>(port); }

uint64_t Next(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool Chance(uint64_t &state, int32_t ppm) { return static_cast<int32_t>(Next(state) % kPpm) < ppm; }

Direction &Outgoing(VirtualPort *p) { return p->link->dir[p->side]; }
Direction &Incoming(VirtualPort *p) { return p->link->dir[1 - p->side]; }
bool PeerOpen(VirtualPort *p) { return p->link->open[1 - p->side]; }

int32_t VGet(Port *port, uint8_t *out, int32_t n) {
    VirtualPort *p = Virt(port);
    Direction &d = Incoming(p);
    d.advance(PacingNowUs());
    size_t want = static_cast<size_t>(n) < d.arrived ? static_cast<size_t>(n) : d.arrived;
    if (want == 0) return PeerOpen(p) ? 0 : RVX_IO_ERROR;
    d.bytes.take(out, want);
    d.arrived -= want;
    return static_cast<int32_t>(want);
}

// The bytes as they go on the wire, after the fault model. Points at `bytes`
// itself when no fault is enabled.
const uint8_t *Faulted(VirtualPort *p, const uint8_t *bytes, int32_t n, size_t *outCount) {
    if (p->corruptPpm == 0 && p->dropPpm == 0 && p->insertPpm == 0) {
        *outCount = static_cast<size_t>(n);
        return bytes;
    }
    std::vector<uint8_t> &v = p->scratch;
    v.clear();
    for (int32_t i = 0; i < n; i++) {
        if (p->insertPpm && Chance(p->rng, p->insertPpm)) v.push_back(static_cast<uint8_t>(Next(p->rng)));
        if (p->dropPpm && Chance(p->rng, p->dropPpm)) continue;
        uint8_t b = bytes[i];
        if (p->corruptPpm && Chance(p->rng, p->corruptPpm)) b ^= static_cast<uint8_t>(1 + Next(p->rng) % 255);
        v.push_back(b);
    }
    *outCount = v.size();
    return v.data();
}

int32_t VPut(Port *port, const uint8_t *bytes, int32_t n) {
    VirtualPort *p = Virt(port);
    if (!PeerOpen(p)) return RVX_IO_ERROR;
    Direction &d = Outgoing(p);
    if (d.bytes.size() + static_cast<size_t>(n) > kVirtualBound) return RVX_BUFFERS;
    int64_t now = PacingNowUs();
    d.advance(now);

    // Where this run starts: after the latency, but never before the end of
    // what is still on the wire (bytes keep their order).
    int64_t startUs = now + static_cast<int64_t>(p->latencyMs) * 1000;
    uint32_t startRem = 0;
    if (!d.wire.empty()) {
        int64_t endUs;
        uint32_t endRem;
        EndOf(d.wire.back(), &endUs, &endRem);
        if (endUs > startUs || (endUs == startUs && endRem > 0)) {
            startUs = endUs;
            startRem = endRem;
        }
    }
    uint32_t baud = static_cast<uint32_t>(p->baud);
    if (baud == 0) startRem = 0;

    size_t count = 0;
    const uint8_t *wireBytes = Faulted(p, bytes, n, &count);
    if (count == 0) return n; // all lost on the line
    d.bytes.push(wireBytes, count);

    if (!d.wire.empty()) {
        Segment &last = d.wire.back();
        int64_t endUs;
        uint32_t endRem;
        EndOf(last, &endUs, &endRem);
        bool continues = baud == 0 ? last.baseUs == startUs : endUs == startUs && endRem == startRem;
        if (last.baud == baud && continues) last.count += count;
        else d.wire.push_back(Segment{startUs, startRem, baud, 0, count});
    } else {
        d.wire.push_back(Segment{startUs, startRem, baud, 0, count});
    }
    d.advance(now); // unpaced without latency: arrived at once
    return n;
}

int32_t VRxQue(Port *port) {
    Direction &d = Incoming(Virt(port));
    d.advance(PacingNowUs());
    return static_cast<int32_t>(d.arrived);
}

int32_t VTxQue(Port *port) {
    // Nothing can leave a cable whose other end is closed.
    if (!PeerOpen(Virt(port))) return RVX_IO_ERROR;
    Direction &d = Outgoing(Virt(port));
    d.advance(PacingNowUs());
    return static_cast<int32_t>(d.onWire());
}

int32_t VRxFlush(Port *port) {
    Direction &d = Incoming(Virt(port));
    d.advance(PacingNowUs());
    d.bytes.pop(d.arrived);
    d.arrived = 0;
    return 0;
}

// What is still on the wire was never sent, as far as the other end can tell.
int32_t VTxFlush(Port *port) {
    Direction &d = Outgoing(Virt(port));
    d.advance(PacingNowUs());
    d.cut();
    return 0;
}

int32_t VCts(Port *port) {
    VirtualPort *p = Virt(port);
    return PeerOpen(p) ? p->link->cts[1 - p->side] : 0;
}

int32_t InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high ? value : RVX_RANGE; }

int32_t VSetLine(Port *port, int32_t code, int32_t value) {
    VirtualPort *p = Virt(port);
    int32_t v;
    switch (code) {
    case RVX_LINE_BAUD:
        if ((v = InRange(value, 0, kMaxVirtualBaud)) >= 0) p->baud = v;
        return v;
    case RVX_SIM_LATENCY_MS:
        if ((v = InRange(value, 0, kMaxLatencyMs)) >= 0) p->latencyMs = v;
        return v;
    case RVX_SIM_CORRUPT_PPM:
        if ((v = InRange(value, 0, kPpm)) >= 0) p->corruptPpm = v;
        return v;
    case RVX_SIM_DROP_PPM:
        if ((v = InRange(value, 0, kPpm)) >= 0) p->dropPpm = v;
        return v;
    case RVX_SIM_INSERT_PPM:
        if ((v = InRange(value, 0, kPpm)) >= 0) p->insertPpm = v;
        return v;
    case RVX_SIM_SEED:
        p->rng = static_cast<uint32_t>(value);
        return value;
    case RVX_SIM_CTS:
        if ((v = InRange(value, 0, 1)) >= 0) p->link->cts[p->side] = v;
        return v;
    default:
        // Character framing and flow control are range-checked and stored
        // nowhere: a byte on a virtual line is always a byte.
        return CheckFrameSetting(code, value);
    }
}

// Bytes in the middle of a run (more of the same run still on the wire) are
// reported once kWakeSlackUs has passed since the wait first saw them, or when
// the run ends: the way a UART's receive FIFO hands over bytes in bursts. A
// caller that waits byte by byte would otherwise wake once per character time
// (11520 times a second at 115200 baud). The last byte of a run, and so a
// packet's check value or a lone ACK, is reported when it is due.
int32_t VWait(Port *port, int32_t ms, int32_t have) {
    VirtualPort *p = Virt(port);
    Direction &d = Incoming(p);
    const uint64_t endUs = SystemUs() + static_cast<uint64_t>(ms) * 1000u;
    int64_t firstSeenUs = -1; // when this wait first saw bytes beyond `have`
    for (;;) {
        int64_t nowUs = PacingNowUs();
        d.advance(nowUs);
        int32_t count = static_cast<int32_t>(d.arrived);
        // A segment part of which has arrived is a run still coming in.
        bool midRun = !d.wire.empty() && d.wire.front().first > 0;
        if (count > have) {
            if (!midRun || PacingClockIsFake()) return count;
            if (firstSeenUs < 0) firstSeenUs = nowUs;
            if (nowUs - firstSeenUs >= kWakeSlackUs) return count;
        }
        if (!PeerOpen(p)) return count > 0 ? count : RVX_IO_ERROR;
        // A fake clock only moves when the test moves it: sleeping would not help.
        if (PacingClockIsFake()) return count;
        uint64_t sysUs = SystemUs();
        if (sysUs >= endUs) return count;
        int64_t left = static_cast<int64_t>(endUs - sysUs);
        // Sleep the whole wait when the peer sent nothing (nothing can be sent
        // while this thread sleeps); otherwise until the next byte is due, the
        // end of its run, or the end of the moment given to bytes already seen.
        if (!d.wire.empty()) {
            const Segment &s = d.wire.front();
            int64_t wake = count > have ? DueUs(s, s.count - 1) : DueUs(s, s.first);
            if (count > have && firstSeenUs + kWakeSlackUs < wake) wake = firstSeenUs + kWakeSlackUs;
            if (wake - nowUs < left) left = wake - nowUs > 0 ? wake - nowUs : 1;
        }
        SleepUs(static_cast<uint32_t>(left < kLongestSleepUs ? left : kLongestSleepUs));
    }
}

// One look of a wait over several ports: VWait's rules, and in place of its
// sleep the pacing time it would sleep to.
int32_t VLook(Port *port, WaitLook *w) {
    VirtualPort *p = Virt(port);
    Direction &d = Incoming(p);
    w->clearOut();
    const int64_t nowUs = w->roundUs >= 0 ? w->roundUs : PacingNowUs();
    d.advance(nowUs);
    int32_t count = static_cast<int32_t>(d.arrived);
    bool midRun = !d.wire.empty() && d.wire.front().first > 0;
    if (count > w->have) {
        if (w->firstSeenUs < 0) w->firstSeenUs = nowUs;
        if (!midRun || PacingClockIsFake() || nowUs - w->firstSeenUs >= kWakeEarlyUs) {
            w->ready = true;
            return count;
        }
    } else {
        w->firstSeenUs = -1;
    }
    if (!PeerOpen(p)) {
        w->ready = true;
        return count > 0 ? count : RVX_IO_ERROR;
    }
    if (PacingClockIsFake()) {
        w->noSleep = true;
        return count;
    }
    if (!d.wire.empty()) {
        const Segment &s = d.wire.front();
        if (count <= w->have) {
            // Nothing new yet: the next byte on the wire is the first new one,
            // and its time is known. Counted from then, the wait need not wake
            // at its arrival only to note it: with many paced lines that was a
            // wake for nearly every byte.
            w->firstSeenUs = DueUs(s, s.first);
        }
        int64_t wake = DueUs(s, s.count - 1);
        if (w->firstSeenUs + kWakeSlackUs < wake) wake = w->firstSeenUs + kWakeSlackUs;
        w->dueUs = wake > nowUs ? wake : nowUs + 1;
    }
    return count;
}

void VClose(Port *port) {
    VirtualPort *p = Virt(port);
    Link *link = p->link;
    Direction &out = Outgoing(p);
    out.advance(PacingNowUs());
    out.cut(); // what arrived stays readable at the other end; the rest is lost
    Direction &in = Incoming(p);
    in.bytes.clear();
    in.arrived = 0;
    in.wire.clear();
    link->open[p->side] = false;
    if (!link->open[1 - p->side]) delete link;
    delete p;
}

const PortOps kVirtualOps = {VGet, VPut, VRxQue, VTxQue, VRxFlush, VTxFlush, VCts, VSetLine, VWait, VLook, VClose};

// ---------------------------------------------------------------------------
// The pacing clock.

uint32_t (*g_clock)() = nullptr;
bool g_clockStarted = false;
uint32_t g_lastRawMs = 0; // last reading of the installed clock
uint64_t g_lastSysUs = 0; // last reading of the system clock
int64_t g_nowUs = 0;

// Starts counting from the clock in use now, without a jump.
void ResetBaseline() {
    if (g_clock)
        g_lastRawMs = g_clock();
    else
        g_lastSysUs = SystemUs();
    g_clockStarted = true;
}

} // namespace

int64_t PacingNowUs() {
    if (!g_clockStarted) ResetBaseline();
    if (g_clock) {
        // Signed difference: correct across the 32-bit wrap; a negative step is
        // a clock going back and is ignored.
        uint32_t raw = g_clock();
        int32_t step = static_cast<int32_t>(raw - g_lastRawMs);
        if (step > 0) {
            g_nowUs += static_cast<int64_t>(step) * 1000;
            g_lastRawMs = raw;
        }
    } else {
        uint64_t sys = SystemUs();
        if (sys > g_lastSysUs) {
            g_nowUs += static_cast<int64_t>(sys - g_lastSysUs);
            g_lastSysUs = sys;
        }
    }
    return g_nowUs;
}

void SetPacingClock(uint32_t (*clock)()) {
    PacingNowUs(); // count the old clock's time up to the switch
    g_clock = clock;
    ResetBaseline(); // and go on from here on the new one
}

bool PacingClockIsFake() { return g_clock != nullptr; }

int32_t OpenLink(Port **a, Port **b) {
    Link *link = new (std::nothrow) Link;
    VirtualPort *pa = new (std::nothrow) VirtualPort;
    VirtualPort *pb = new (std::nothrow) VirtualPort;
    if (!link || !pa || !pb) {
        delete link;
        delete pa;
        delete pb;
        return RVX_MEMORY;
    }
    pa->ops = pb->ops = &kVirtualOps;
    pa->link = pb->link = link;
    pa->side = 0;
    pb->side = 1;
    *a = pa;
    *b = pb;
    return 0;
}

} // namespace rvx
