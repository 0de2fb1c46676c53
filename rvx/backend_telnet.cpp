// Lines through network serial servers: "telnet://HOST:PORT" (Telnet in binary
// mode) and "rfc2217://HOST:PORT" (Telnet with COM-PORT-OPTION, which sets the
// server's line). Portable: a Telnet port wraps the raw tcp: port of its
// platform (backend_fd.cpp, backend_stream_win32.cpp) and runs every byte
// through the codec of telnet.h, so both platforms share one implementation.
//
// Invariants:
//   - rx holds decoded data bytes only, tx data bytes not yet encoded; the raw
//     port below holds at most one encoded chunk (plus negotiation answers), so
//     RxQue, TxQue and GetBuffer count data bytes, never Telnet bytes;
//   - nothing of tx is encoded before the open's negotiation has settled (the
//     open returns only then), so BINARY is in force for the data where the
//     server agreed to it, and CR NUL is sent where it did not;
//   - ended: the raw port hung up or failed; get returns RVX_IO_ERROR once rx
//     is empty, put and TxQue at once;
//   - suspended: the server sent FLOWCONTROL-SUSPEND and no RESUME since; no
//     new chunk goes down while it lasts.
#include "backend.h"
#include "queue.h"
#include "telnet.h"

#include "rvx32.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace rvx {

namespace {

// How long the open waits for each of its two rounds (Telnet options, then the
// server's answers to speed and framing), and rvxSetLine for an answer, on the
// component's clock (NowMs).
constexpr int32_t kNegotiateMs = 3000;
// With a clock installed by rvxSetClock, the longest real wait for input before
// that clock is read again: it moves only when its owner moves it.
constexpr int32_t kInstalledClockSliceMs = 5;
constexpr size_t kChunk = 16 * 1024;    // data bytes encoded and handed down at once
constexpr size_t kRxBound = 4u << 20;   // decoded bytes read ahead of the caller
constexpr size_t kTxBound = 4u << 20;   // data bytes queued
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kCommands = kCpPurgeData + 1;

struct TelnetPort : Port {
    Port *raw = nullptr;
    bool comPort = false;
    bool ended = false;
    bool suspended = false;
    int32_t cts = 0;
    size_t chunkData = 0; // the chunk last handed down: its data bytes
    size_t chunkWire = 0; // and its encoded bytes
    // Per COM-PORT command: how many went out, how many answers came, and the
    // last one's value. More sent than answered: answers still to come, late
    // ones among them when a setting timed out.
    uint32_t sent[kCommands] = {};
    uint32_t answers[kCommands] = {};
    uint32_t answer[kCommands] = {};
    ByteQueue rx;
    ByteQueue tx;
    std::vector<uint8_t> wire;
    Telnet t;
};

TelnetPort *Tn(Port *port) { return static_cast<TelnetPort *>(port); }

// The component's clock in milliseconds (wraps): the system's, or the one
// rvxSetClock installed, so a test drives the negotiation's deadlines.
uint32_t NowMs() { return static_cast<uint32_t>(PacingNowUs() / 1000); }

void SendReplies(TelnetPort *p) {
    size_t n = 0;
    const uint8_t *bytes = TelnetReply(p->t, &n);
    if (n == 0 || p->ended) return;
    int32_t r = p->raw->ops->put(p->raw, bytes, static_cast<int32_t>(n));
    if (r == static_cast<int32_t>(n))
        TelnetReplySent(p->t, n);
    else if (r == RVX_IO_ERROR)
        p->ended = true;
    // RVX_BUFFERS: the raw queue is full; the answers go on a later call.
}

void Handle(TelnetPort *p, const TelnetEvent &ev) {
    switch (ev.Kind) {
    case kTelnetReplyFull: SendReplies(p); break;
    case kTelnetComPort:
        if (ev.Code < kCommands) {
            p->answers[ev.Code]++;
            p->answer[ev.Code] = ev.Value;
        }
        if (ev.Code == kCpNotifyModemState) p->cts = (ev.Value & kCpModemCts) ? 1 : 0;
        if (ev.Code == kCpFlowSuspend) p->suspended = true;
        if (ev.Code == kCpFlowResume) p->suspended = false;
        break;
    default: break; // options, passed-over commands and skipped subnegotiations need nothing here
    }
}

// Decodes n server bytes in place into rx, acting on each event.
void Decode(TelnetPort *p, uint8_t *in, size_t n) {
    for (;;) {
        size_t taken = 0, made = 0;
        TelnetEvent ev = TelnetDecode(p->t, in, n, in, n, &taken, &made);
        p->rx.push(in, made);
        in += taken;
        n -= taken;
        Handle(p, ev);
        if (ev.Kind == kTelnetNone && (n == 0 || taken == 0)) break;
    }
}

// Reads and decodes what the raw port holds (up to rx's bound).
void Pull(TelnetPort *p) {
    uint8_t buf[kReadChunk];
    while (!p->ended && p->rx.size() < kRxBound) {
        int32_t r = p->raw->ops->get(p->raw, buf, static_cast<int32_t>(sizeof buf));
        if (r < 0) {
            p->ended = true;
            break;
        }
        if (r == 0) break;
        Decode(p, buf, static_cast<size_t>(r));
        if (static_cast<size_t>(r) < sizeof buf) break;
    }
    SendReplies(p);
}

int32_t RawTxQue(TelnetPort *p) {
    int32_t q = p->raw->ops->txQue(p->raw);
    if (q < 0) p->ended = true;
    return q;
}

// Hands tx down one encoded chunk at a time, each once the raw port has sent
// the one before.
void Feed(TelnetPort *p) {
    SendReplies(p);
    while (!p->ended && !p->suspended && !p->tx.empty()) {
        if (RawTxQue(p) != 0) return;
        size_t d = p->tx.size() < kChunk ? p->tx.size() : kChunk;
        p->wire.resize(TelnetEncodedMax(kChunk));
        size_t taken = 0;
        size_t e = TelnetEncode(p->t, p->tx.front(), d, p->wire.data(), p->wire.size(), &taken);
        int32_t r = p->raw->ops->put(p->raw, p->wire.data(), static_cast<int32_t>(e));
        if (r == RVX_IO_ERROR) p->ended = true;
        if (r != static_cast<int32_t>(e)) return;
        p->tx.pop(taken);
        p->chunkData = taken;
        p->chunkWire = e;
    }
}

// One COM-PORT-OPTION command; false when the option is not in force or the
// line has hung up.
bool SendCommand(TelnetPort *p, uint8_t command, uint32_t value) {
    if (p->ended || !TelnetOn(p->t, kTelnetLocal, kTnComPort)) return false;
    uint8_t buf[kTelnetCommandMax];
    size_t n = TelnetEncodeComPort(buf, sizeof buf, command, value);
    if (n == 0) return false;
    SendReplies(p); // answers queued earlier go first
    int32_t r = p->raw->ops->put(p->raw, buf, static_cast<int32_t>(n));
    if (r == RVX_IO_ERROR) p->ended = true;
    if (r == static_cast<int32_t>(n) && command < kCommands) p->sent[command]++;
    return r == static_cast<int32_t>(n);
}

// Decodes what has come and, when nothing has, waits for input until the
// deadline (NowMs) and decodes that. The caller tests what it waits for before
// each step: bytes decoded here may be all it needed, and a step that waited
// after them would hold the caller until more came or the deadline passed.
// False once the deadline has passed or the line has hung up.
bool Step(TelnetPort *p, uint32_t deadline) {
    if (p->ended) return false;
    int32_t left = static_cast<int32_t>(deadline - NowMs());
    if (left <= 0) return false;
    if (PacingClockIsFake() && left > kInstalledClockSliceMs) left = kInstalledClockSliceMs;
    int32_t have = p->raw->ops->rxQue(p->raw);
    if (have < 0) {
        p->ended = true;
        return false;
    }
    if (have == 0 && p->raw->ops->wait(p->raw, left, 0) < 0) p->ended = true;
    Pull(p);
    return !p->ended;
}

// Waits for the server's next answer to command, the one after `seen` answers.
bool AwaitAnswer(TelnetPort *p, uint8_t command, uint32_t seen, uint32_t deadline) {
    while (p->answers[command] == seen)
        if (!Step(p, deadline)) return p->answers[command] != seen;
    return true;
}

uint8_t ParityCode(int32_t parity) { return static_cast<uint8_t>(kCpParityNone + parity); } // 0 none .. 4 space
uint8_t FlowCode(int32_t flow) { return flow == 1 ? kCpFlowHardware : flow == 2 ? kCpFlowXonXoff : kCpFlowNone; }

// Sends one setting and waits for the server to confirm it. Returns 0, or
// RVX_TIMEOUT (no answer), RVX_IO_ERROR (hang-up), 1 (the server put another
// value in force, left in *got).
int32_t SetAndConfirm(TelnetPort *p, uint8_t command, uint32_t value, uint32_t *got) {
    uint32_t seen = p->answers[command];
    uint32_t deadline = NowMs() + kNegotiateMs; // read before sending: the answer may come at once
    if (!SendCommand(p, command, value)) return RVX_IO_ERROR;
    if (!AwaitAnswer(p, command, seen, deadline)) return p->ended ? RVX_IO_ERROR : RVX_TIMEOUT;
    // An answer of another value while answers to earlier commands of this
    // kind are still owed (one timed out) may be one of those, come late:
    // this command's own answer is the last of them.
    while (value != 0 && p->answer[command] != value && p->answers[command] < p->sent[command]) {
        seen = p->answers[command];
        if (!AwaitAnswer(p, command, seen, deadline)) {
            if (p->ended) return RVX_IO_ERROR;
            break;
        }
    }
    *got = p->answer[command];
    return value == 0 || *got == value ? 0 : 1;
}

int32_t TnGet(Port *port, uint8_t *out, int32_t n) {
    TelnetPort *p = Tn(port);
    Feed(p);
    if (p->rx.size() < static_cast<size_t>(n)) Pull(p);
    if (p->rx.empty()) return p->ended ? RVX_IO_ERROR : 0;
    return static_cast<int32_t>(p->rx.take(out, static_cast<size_t>(n)));
}

int32_t TnPut(Port *port, const uint8_t *bytes, int32_t n) {
    TelnetPort *p = Tn(port);
    Feed(p);
    if (p->ended) return RVX_IO_ERROR;
    if (p->tx.size() + static_cast<size_t>(n) > kTxBound) return RVX_BUFFERS;
    p->tx.push(bytes, static_cast<size_t>(n));
    Feed(p);
    return p->ended ? RVX_IO_ERROR : n;
}

int32_t TnRxQue(Port *port) {
    TelnetPort *p = Tn(port);
    Feed(p);
    Pull(p);
    return static_cast<int32_t>(p->rx.size() > INT32_MAX ? INT32_MAX : p->rx.size());
}

// Data bytes of the last chunk still below, in proportion to its encoded bytes
// still there (rounded up, so a byte not yet gone is never reported sent).
size_t InFlight(TelnetPort *p, int32_t rawQueued) {
    if (rawQueued <= 0 || p->chunkWire == 0) return 0;
    size_t q = static_cast<size_t>(rawQueued);
    if (q >= p->chunkWire) return p->chunkData;
    return (q * p->chunkData + p->chunkWire - 1) / p->chunkWire;
}

int32_t TnTxQue(Port *port) {
    TelnetPort *p = Tn(port);
    Feed(p);
    if (p->ended) return RVX_IO_ERROR;
    int32_t q = RawTxQue(p);
    if (q < 0) return RVX_IO_ERROR;
    size_t n = p->tx.size() + InFlight(p, q);
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t TnRxFlush(Port *port) {
    TelnetPort *p = Tn(port);
    Feed(p);
    Pull(p); // the server's answers among the bytes dropped still count
    p->rx.clear();
    if (p->comPort) SendCommand(p, kCpPurgeData, kCpPurgeReceive);
    return 0;
}

int32_t TnTxFlush(Port *port) {
    TelnetPort *p = Tn(port);
    // What is below is encoded, possibly half sent: it is left to go, so no
    // Telnet command is cut; the server drops it with PURGE-DATA.
    p->tx.clear();
    if (p->comPort) SendCommand(p, kCpPurgeData, kCpPurgeTransmit);
    return 0;
}

int32_t TnCts(Port *port) {
    TelnetPort *p = Tn(port);
    Feed(p);
    Pull(p);
    return p->comPort ? p->cts : p->raw->ops->cts(p->raw);
}

int32_t TnSetLine(Port *port, int32_t code, int32_t value) {
    TelnetPort *p = Tn(port);
    Feed(p);
    if (!p->comPort) return p->raw->ops->setLine(p->raw, code, value);
    if (code >= RVX_SIM_LATENCY_MS) return RVX_NOT_SUPPORTED;
    if (code == RVX_LINE_BAUD) {
        if (value <= 0) return RVX_RANGE;
        uint32_t got = 0;
        int32_t r = SetAndConfirm(p, kCpSetBaudRate, static_cast<uint32_t>(value), &got);
        return r == 0 ? static_cast<int32_t>(got) : r == 1 ? RVX_BAUD_RATE : r;
    }
    int32_t checked = CheckFrameSetting(code, value);
    if (checked < 0) return checked;
    if (code == RVX_LINE_FLOW) {
        // Many servers leave flow control unanswered (a pty has none): sent, not awaited.
        SendCommand(p, kCpSetControl, FlowCode(value));
        return value;
    }
    uint8_t command = code == RVX_LINE_DATABITS ? kCpSetDataSize : code == RVX_LINE_PARITY ? kCpSetParity : kCpSetStopSize;
    uint32_t want = code == RVX_LINE_PARITY ? ParityCode(value) : static_cast<uint32_t>(value);
    uint32_t got = 0;
    int32_t r = SetAndConfirm(p, command, want, &got);
    return r == 0 ? value : r == 1 ? RVX_NOT_SUPPORTED : r;
}

int32_t TnWait(Port *port, int32_t ms, int32_t have) {
    TelnetPort *p = Tn(port);
    uint32_t start = SystemMs();
    bool sending = !p->tx.empty();
    for (;;) {
        Feed(p);
        Pull(p);
        int32_t count = static_cast<int32_t>(p->rx.size() > INT32_MAX ? INT32_MAX : p->rx.size());
        if (count > have || (sending && p->tx.empty() && RawTxQue(p) == 0)) return count;
        if (p->ended) return count > 0 ? count : RVX_IO_ERROR;
        int32_t elapsed = static_cast<int32_t>(SystemMs() - start);
        if (elapsed >= ms) return count;
        int32_t rawHave = p->raw->ops->rxQue(p->raw);
        if (rawHave < 0) {
            p->ended = true;
            continue;
        }
        if (p->raw->ops->wait(p->raw, ms - elapsed, rawHave) < 0) p->ended = true;
    }
}

// One look of a wait over several ports: TnWait's rules; in place of its
// sleep, the raw port's look says what to sleep on.
int32_t TnLook(Port *port, WaitLook *w) {
    TelnetPort *p = Tn(port);
    if (w->first) w->sending = !p->tx.empty();
    Feed(p);
    Pull(p);
    int32_t count = static_cast<int32_t>(p->rx.size() > INT32_MAX ? INT32_MAX : p->rx.size());
    int32_t rawHave = p->ended ? RVX_IO_ERROR : p->raw->ops->rxQue(p->raw);
    if (rawHave < 0) p->ended = true;
    if (count > w->have || (w->sending && p->tx.empty() && RawTxQue(p) == 0) || p->ended) {
        w->clearOut();
        w->ready = true;
        return count > 0 || !p->ended ? count : RVX_IO_ERROR;
    }
    // The raw port waits for bytes beyond what it holds now, and never for a
    // drain of its own: the chunks it sends are this port's business.
    int32_t have = w->have;
    bool first = w->first, sending = w->sending;
    w->have = rawHave;
    w->first = false;
    w->sending = false;
    if (p->raw->ops->look(p->raw, w) < 0) p->ended = true;
    w->have = have;
    w->first = first;
    w->sending = sending;
    if (w->ready) {
        // Raw bytes came (or the end) since Pull: decode them on the next look.
        w->clearOut();
        w->retryUs = 0;
    }
    return count;
}

void TnClose(Port *port) {
    TelnetPort *p = Tn(port);
    Feed(p);
    p->raw->ops->close(p->raw);
    delete p;
}

const PortOps kTelnetOps = {TnGet, TnPut, TnRxQue, TnTxQue, TnRxFlush, TnTxFlush, TnCts, TnSetLine, TnWait, TnLook, TnClose};

// Fails the open: closes what is open and records why.
int32_t Abandon(TelnetPort *p, RvxOpenFailure *why, int32_t code, int32_t error, const std::string &text) {
    p->raw->ops->close(p->raw);
    delete p;
    return Fail(why, code, code == RVX_BAUD_RATE ? RVX_WHY_BAUD : RVX_WHY_NETWORK, error, "%s", text.c_str());
}

} // namespace

int32_t OpenTelnet(const char *hostPort, bool comPort, int32_t baud, Port **out, RvxOpenFailure *why) {
    const char *scheme = comPort ? "rfc2217://" : "telnet://";
    Port *raw = nullptr;
    int32_t r = OpenTcp(hostPort, &raw, why);
    if (r != 0) {
        if (why->reason == RVX_WHY_NAME) {
            // The tcp: opener's words name its own form.
            std::string text(why->text);
            size_t at = text.find("tcp:");
            if (at != std::string::npos) text.replace(at, 4, scheme);
            std::snprintf(why->text, sizeof why->text, "%s", text.c_str());
        }
        return r;
    }
    TelnetPort *p = new (std::nothrow) TelnetPort;
    if (!p) {
        raw->ops->close(raw);
        return Fail(why, RVX_MEMORY, RVX_WHY_SYSTEM, ENOMEM, "%s", SystemText(ENOMEM));
    }
    p->ops = &kTelnetOps;
    p->raw = raw;
    p->comPort = comPort;
    TelnetInit(p->t, comPort ? kTelnetAskComPort : 0);
    // Each round's deadline is read before its first byte goes: whoever sees
    // that byte knows when the round ends.
    uint32_t deadline = NowMs() + kNegotiateMs;
    SendReplies(p);
    while (!TelnetSettled(p->t) && Step(p, deadline)) {
    }
    if (p->ended)
        return Abandon(p, why, RVX_HARDWARE, ECONNRESET, "the server closed the connection during Telnet negotiation");
    if (!TelnetSettled(p->t))
        return Abandon(p, why, RVX_HARDWARE, ETIMEDOUT,
                       "the server did not answer Telnet negotiation within " + std::to_string(kNegotiateMs / 1000) +
                           " s (a raw TCP server? use tcp:" + hostPort + ")");
    if (!comPort) {
        *out = p;
        return 0;
    }
    if (!TelnetOn(p->t, kTelnetLocal, kTnComPort))
        return Abandon(p, why, RVX_HARDWARE, EPROTONOSUPPORT,
                       std::string("the server refused COM-PORT-OPTION (RFC 2217), so it cannot set the line; use "
                                   "telnet://") + hostPort + " (no port control) or tcp:" + hostPort + " (raw)");

    // Speed and framing must be confirmed; modem lines and flow control are
    // asked for and not awaited: a server in front of a pty leaves DTR and RTS
    // unanswered, which is no reason to refuse the line.
    uint32_t seen[kCommands];
    std::memcpy(seen, p->answers, sizeof seen);
    uint32_t speed = baud > 0 ? static_cast<uint32_t>(baud) : 0;
    deadline = NowMs() + kNegotiateMs;
    SendCommand(p, kCpSetBaudRate, speed);
    SendCommand(p, kCpSetDataSize, 8);
    SendCommand(p, kCpSetParity, kCpParityNone);
    SendCommand(p, kCpSetStopSize, kCpStop1);
    SendCommand(p, kCpSetControl, kCpFlowNone);
    SendCommand(p, kCpSetControl, kCpDtrOn);
    SendCommand(p, kCpSetControl, kCpRtsOn);
    SendCommand(p, kCpSetModemStateMask, kCpModemCts | kCpModemDeltaCts | kCpModemCd | kCpModemDsr);
    const uint8_t kConfirmed[] = {kCpSetBaudRate, kCpSetDataSize, kCpSetParity, kCpSetStopSize};
    for (uint8_t command : kConfirmed)
        if (!AwaitAnswer(p, command, seen[command], deadline)) break;
    if (p->ended)
        return Abandon(p, why, RVX_HARDWARE, ECONNRESET, "the server closed the connection while setting the line");
    for (uint8_t command : kConfirmed)
        if (p->answers[command] == seen[command])
            return Abandon(p, why, RVX_HARDWARE, ETIMEDOUT,
                           "the server did not confirm the line's speed and framing within " +
                               std::to_string(kNegotiateMs / 1000) + " s");
    if (speed != 0 && p->answer[kCpSetBaudRate] != speed)
        return Abandon(p, why, RVX_BAUD_RATE, EINVAL,
                       "the server refused " + std::to_string(speed) + " baud (its line stays at " +
                           std::to_string(p->answer[kCpSetBaudRate]) + ")");
    if (p->answer[kCpSetDataSize] != 8 || p->answer[kCpSetParity] != kCpParityNone ||
        p->answer[kCpSetStopSize] != kCpStop1)
        return Abandon(p, why, RVX_HARDWARE, EINVAL, "the server refused 8 data bits, no parity, 1 stop bit");
    *out = p;
    return 0;
}

} // namespace rvx
