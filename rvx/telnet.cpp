// The Telnet codec (telnet.h): the decoder's state machine, RFC 1143's option
// states, and the encoders.
#include "telnet.h"

#include <cstring>

namespace rvx {

namespace {

// Where the decoder stands between bytes.
enum : uint8_t {
    kInData = 0, // data bytes
    kInIac,      // after IAC
    kInVerb,     // after IAC WILL/WONT/DO/DONT, waiting for the option
    kInSub,      // inside IAC SB ..., reading the value
    kInSubIac,   // inside a subnegotiation, after IAC
};

// RFC 1143 states (bits 0-1 of an option byte) and the other bits.
constexpr uint8_t kNo = 0, kYes = 1, kWantNo = 2, kWantYes = 3;
constexpr uint8_t kStateMask = 3, kOpposite = 4, kRefusedBit = 8, kWantedBit = 16;

constexpr uint8_t kCr = 13, kNul = 0;

uint8_t State(uint8_t o) { return o & kStateMask; }
// Every change of state goes through here, which keeps the count of options
// half-way (WANTNO, WANTYES) that TelnetSettled reads.
void SetState(Telnet &t, uint8_t &o, uint8_t s) {
    t.Unsettled = static_cast<uint16_t>(t.Unsettled - (State(o) >= kWantNo) + (s >= kWantNo));
    o = static_cast<uint8_t>((o & ~kStateMask) | s);
}
void ClearQueue(uint8_t &o) { o = static_cast<uint8_t>(o & ~kOpposite); }

TelnetEvent Event(uint8_t kind) {
    TelnetEvent e{};
    e.Kind = kind;
    return e;
}

TelnetEvent OptionEvent(uint8_t kind, uint8_t side, uint8_t option) {
    TelnetEvent e = Event(kind);
    e.Side = side;
    e.Option = option;
    return e;
}

void Queue(Telnet &t, uint8_t verb, uint8_t option) {
    t.Reply[t.ReplyLen++] = kTnIac;
    t.Reply[t.ReplyLen++] = verb;
    t.Reply[t.ReplyLen++] = option;
}

// The verbs this end sends for a side: for its own side WILL/WONT, for the
// server's DO/DONT.
uint8_t Yes(uint8_t side) { return side == kTelnetLocal ? kTnWill : kTnDo; }
uint8_t No(uint8_t side) { return side == kTelnetLocal ? kTnWont : kTnDont; }

// An option comes into force (kTelnetOptionOn) or leaves it (kTelnetOptionOff),
// ending in state. BINARY from the server changing either way ends a CR NUL pair
// begun before it (a NUL after CR is data in BINARY, and outside it only a NUL
// that follows a CR decoded outside it is dropped).
TelnetEvent Changed(Telnet &t, uint8_t side, uint8_t option, uint8_t state, uint8_t kind) {
    SetState(t, t.Opt[side][option], state);
    if (side == kTelnetRemote && option == kTnBinary) t.SawCr = 0;
    return OptionEvent(kind, side, option);
}

// The server said it will (or will not) do an option, or asks this end to: RFC
// 1143's table for receiving WILL/DO (yes) and WONT/DONT (no). Needs 3 bytes of
// reply room.
TelnetEvent Receive(Telnet &t, uint8_t side, uint8_t option, bool yes) {
    uint8_t &o = t.Opt[side][option];
    const bool queued = (o & kOpposite) != 0;
    if (yes) {
        switch (State(o)) {
        case kNo:
            if (o & kWantedBit) {
                Queue(t, Yes(side), option);
                return Changed(t, side, option, kYes, kTelnetOptionOn);
            }
            Queue(t, No(side), option);
            return OptionEvent(kTelnetDeclined, side, option);
        case kYes:
            return Event(kTelnetNone);
        case kWantNo:
            // An answer of yes to this end's no: a broken peer. It stays off
            // (empty queue) or comes on as asked since (opposite).
            ClearQueue(o);
            return queued ? Changed(t, side, option, kYes, kTelnetOptionOn)
                          : Changed(t, side, option, kNo, kTelnetOptionOff);
        default: // kWantYes
            if (!queued) return Changed(t, side, option, kYes, kTelnetOptionOn);
            // Asked off meanwhile: agreed, then turned off at once.
            SetState(t, o, kWantNo);
            ClearQueue(o);
            Queue(t, No(side), option);
            return Event(kTelnetNone);
        }
    }
    switch (State(o)) {
    case kNo:
        return Event(kTelnetNone);
    case kYes:
        Queue(t, No(side), option);
        return Changed(t, side, option, kNo, kTelnetOptionOff);
    case kWantNo:
        ClearQueue(o);
        if (!queued) return Changed(t, side, option, kNo, kTelnetOptionOff);
        // Off as asked; asked on again since.
        Queue(t, Yes(side), option);
        return Changed(t, side, option, kWantYes, kTelnetOptionOff);
    default: // kWantYes
        SetState(t, o, kNo);
        ClearQueue(o);
        if (queued) return Event(kTelnetNone); // no longer wanted anyway
        o = static_cast<uint8_t>(o | kRefusedBit);
        return OptionEvent(kTelnetRefused, side, option);
    }
}

// Bytes of a COM-PORT-OPTION command's value: -1 for any (SIGNATURE's text), -2
// for an unknown command. command is in the client's numbering.
int ValueWidth(uint8_t command) {
    if (command == kCpSignature) return -1;
    if (command == kCpSetBaudRate) return 4;
    if (command == kCpFlowSuspend || command == kCpFlowResume) return 0;
    if (command <= kCpPurgeData) return 1;
    return -2;
}

TelnetEvent Skipped(uint8_t option, uint8_t why, uint32_t length) {
    TelnetEvent e = Event(kTelnetSkipped);
    e.Option = option;
    e.Code = why;
    e.Value = length;
    return e;
}

// A whole subnegotiation has been read (IAC SE).
TelnetEvent SubDone(Telnet &t) {
    const uint8_t option = t.SubLen > 0 ? t.Sub[0] : 0;
    if (t.SubTotal > kTelnetSubMax) return Skipped(option, kTelnetSkipLong, t.SubTotal);
    if (t.SubLen == 0 || option != kTnComPort || !(t.Flags & kTelnetAskComPort))
        return Skipped(option, kTelnetSkipUnknown, t.SubTotal);
    // The server speaks in its own numbering only; a client command from it is
    // as unknown as a number past PURGE-DATA.
    if (t.SubLen < 2 || t.Sub[1] < kCpServer) return Skipped(option, kTelnetSkipBad, t.SubTotal);
    const uint8_t command = static_cast<uint8_t>(t.Sub[1] - kCpServer);
    const int width = ValueWidth(command);
    const size_t length = t.SubLen - 2u;
    if (width == -2 || (width >= 0 && length != static_cast<size_t>(width)))
        return Skipped(option, kTelnetSkipBad, t.SubTotal);
    TelnetEvent e = Event(kTelnetComPort);
    e.Option = option;
    e.Code = command;
    e.Data = t.Sub + 2;
    e.Length = static_cast<uint16_t>(length);
    if (width == 4)
        e.Value = static_cast<uint32_t>(e.Data[0]) << 24 | static_cast<uint32_t>(e.Data[1]) << 16 |
                  static_cast<uint32_t>(e.Data[2]) << 8 | e.Data[3];
    else if (width == 1)
        e.Value = e.Data[0];
    return e;
}

void SubByte(Telnet &t, uint8_t b) {
    if (t.SubLen < kTelnetSubMax) t.Sub[t.SubLen++] = b;
    if (t.SubTotal < UINT32_MAX) t.SubTotal++;
}

} // namespace

void TelnetInit(Telnet &t, uint32_t flags) {
    std::memset(&t, 0, sizeof t);
    t.Flags = flags;
    TelnetAsk(t, kTelnetLocal, kTnBinary, true);
    TelnetAsk(t, kTelnetRemote, kTnBinary, true);
    TelnetAsk(t, kTelnetLocal, kTnSga, true);
    TelnetAsk(t, kTelnetRemote, kTnSga, true);
    if (flags & kTelnetAskComPort) TelnetAsk(t, kTelnetLocal, kTnComPort, true);
}

int32_t TelnetAsk(Telnet &t, uint8_t side, uint8_t option, bool on) {
    uint8_t &o = t.Opt[side][option];
    const bool sends = State(o) == (on ? kNo : kYes);
    if (sends && t.ReplyLen + 3u > kTelnetReplyMax) return -1;
    o = static_cast<uint8_t>(on ? o | kWantedBit : o & ~kWantedBit);
    const bool queued = (o & kOpposite) != 0;
    switch (State(o)) {
    case kNo:
        if (!on) return 0;
        o = static_cast<uint8_t>(o & ~kRefusedBit);
        SetState(t, o, kWantYes);
        Queue(t, Yes(side), option);
        return 1;
    case kYes:
        if (on) return 0;
        SetState(t, o, kWantNo);
        Queue(t, No(side), option);
        return 1;
    case kWantNo:
        // The no is on its way: on again is queued for its answer.
        if (on && !queued) o = static_cast<uint8_t>(o | kOpposite);
        if (!on && queued) ClearQueue(o);
        return 0;
    default: // kWantYes
        if (!on && !queued) o = static_cast<uint8_t>(o | kOpposite);
        if (on && queued) ClearQueue(o);
        return 0;
    }
}

bool TelnetOn(const Telnet &t, uint8_t side, uint8_t option) { return State(t.Opt[side][option]) == kYes; }

bool TelnetRefused(const Telnet &t, uint8_t side, uint8_t option) {
    return (t.Opt[side][option] & kRefusedBit) != 0;
}

bool TelnetSettled(const Telnet &t) { return t.Unsettled == 0; }

const uint8_t *TelnetReply(const Telnet &t, size_t *n) {
    *n = t.ReplyLen;
    return t.Reply;
}

void TelnetReplySent(Telnet &t, size_t n) {
    if (n >= t.ReplyLen) {
        t.ReplyLen = 0;
        return;
    }
    std::memmove(t.Reply, t.Reply + n, t.ReplyLen - n);
    t.ReplyLen = static_cast<uint16_t>(t.ReplyLen - n);
}

namespace {

// Told once, in the call after the one whose event settled the last option (a
// call ends with its event), or at the end of a call that settled it quietly.
bool JustSettled(Telnet &t) {
    if (t.SettledTold || !TelnetSettled(t)) return false;
    t.SettledTold = 1;
    return true;
}

} // namespace

TelnetEvent TelnetDecode(Telnet &t, const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t *taken,
                         size_t *made) {
    size_t i = 0, o = 0;
    TelnetEvent e = Event(kTelnetNone);
    if (JustSettled(t)) {
        *taken = *made = 0;
        return Event(kTelnetSettled);
    }
    while (i < n && e.Kind == kTelnetNone) {
        const uint8_t b = in[i];
        switch (t.Parse) {
        case kInData:
            if (State(t.Opt[kTelnetRemote][kTnBinary]) == kYes) {
                // An IAC at once needs no search (runs of 255 come as IAC IAC ...).
                if (b == kTnIac) {
                    t.Parse = kInIac;
                    i++;
                    break;
                }
                // A run of data up to the next IAC, as much as out holds.
                size_t run = n - i < cap - o ? n - i : cap - o;
                if (run == 0) goto full;
                const void *iac = std::memchr(in + i, kTnIac, run);
                if (iac) run = static_cast<size_t>(static_cast<const uint8_t *>(iac) - (in + i));
                std::memmove(out + o, in + i, run);
                i += run;
                o += run;
                if (iac) {
                    t.Parse = kInIac;
                    i++;
                }
                break;
            }
            // Outside BINARY: CR NUL is a CR; CR LF and a bare CR stay as they came.
            if (b == kTnIac) {
                t.Parse = kInIac;
                i++;
                break;
            }
            if (b == kNul && t.SawCr) {
                t.SawCr = 0;
                i++;
                break;
            }
            if (o == cap) goto full;
            out[o++] = b;
            t.SawCr = b == kCr;
            i++;
            break;
        case kInIac:
            if (b == kTnIac) {
                if (o == cap) goto full;
                out[o++] = kTnIac;
                // The pairs that follow at once: runs of 255 are common (erased
                // flash), and a pass of the state machine per byte is not cheap.
                while (n - i >= 3 && in[i + 1] == kTnIac && in[i + 2] == kTnIac && o < cap) {
                    out[o++] = kTnIac;
                    i += 2;
                }
                t.SawCr = 0;
                t.Parse = kInData;
            } else if (b >= kTnWill && b <= kTnDont) {
                t.Verb = b;
                t.Parse = kInVerb;
            } else if (b == kTnSb) {
                t.SubLen = 0;
                t.SubTotal = 0;
                t.Parse = kInSub;
            } else {
                e = Event(kTelnetCommand);
                e.Code = b;
                t.Parse = kInData;
            }
            i++;
            break;
        case kInVerb:
            if (t.ReplyLen + 3u > kTelnetReplyMax) {
                e = Event(kTelnetReplyFull);
                break;
            }
            e = Receive(t, t.Verb == kTnWill || t.Verb == kTnWont ? kTelnetRemote : kTelnetLocal, b,
                        t.Verb == kTnWill || t.Verb == kTnDo);
            t.Parse = kInData;
            i++;
            break;
        case kInSub: {
            // The value up to the next IAC in one go.
            const void *iac = std::memchr(in + i, kTnIac, n - i);
            const size_t run = iac ? static_cast<size_t>(static_cast<const uint8_t *>(iac) - (in + i)) : n - i;
            for (size_t k = 0; k < run; k++) SubByte(t, in[i + k]);
            i += run;
            if (iac) {
                t.Parse = kInSubIac;
                i++;
            }
            break;
        }
        case kInSubIac:
            if (b == kTnIac) {
                SubByte(t, kTnIac);
                t.Parse = kInSub;
                i++;
            } else if (b == kTnSe) {
                e = SubDone(t);
                t.Parse = kInData;
                i++;
            } else {
                // A command inside a subnegotiation: it was cut short. The
                // command is read as one (this byte again, after IAC).
                e = Skipped(t.SubLen > 0 ? t.Sub[0] : 0, kTelnetSkipCut, t.SubTotal);
                t.Parse = kInIac;
            }
            break;
        }
    }
full:
    *taken = i;
    *made = o;
    if (e.Kind == kTelnetNone && JustSettled(t)) e = Event(kTelnetSettled);
    return e;
}

size_t TelnetEncode(const Telnet &t, const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t *taken) {
    size_t i = 0, o = 0;
    if (State(t.Opt[kTelnetLocal][kTnBinary]) == kYes) {
        while (i < n && o < cap) {
            // 255 at once needs no search (a run of them is common: erased flash).
            if (in[i] == kTnIac) {
                if (cap - o < 2) break;
                out[o++] = kTnIac;
                out[o++] = kTnIac;
                i++;
                continue;
            }
            // Up to the next 255, as much as out holds.
            size_t run = n - i < cap - o ? n - i : cap - o;
            const void *iac = std::memchr(in + i, kTnIac, run);
            if (iac) run = static_cast<size_t>(static_cast<const uint8_t *>(iac) - (in + i));
            std::memcpy(out + o, in + i, run);
            i += run;
            o += run;
        }
    } else {
        for (; i < n; i++) {
            const uint8_t b = in[i];
            if (b == kTnIac || b == kCr) {
                if (cap - o < 2) break;
                out[o++] = b;
                out[o++] = b == kCr ? kNul : kTnIac;
            } else {
                if (o == cap) break;
                out[o++] = b;
            }
        }
    }
    *taken = i;
    return o;
}

size_t TelnetEncodeSub(uint8_t *out, size_t cap, uint8_t option, const uint8_t *value, size_t n) {
    size_t need = 5 + n;
    for (size_t k = 0; k < n; k++) need += value[k] == kTnIac;
    if (option == kTnIac) need++;
    if (need > cap) return 0;
    size_t o = 0;
    out[o++] = kTnIac;
    out[o++] = kTnSb;
    out[o++] = option;
    if (option == kTnIac) out[o++] = kTnIac;
    for (size_t k = 0; k < n; k++) {
        out[o++] = value[k];
        if (value[k] == kTnIac) out[o++] = kTnIac;
    }
    out[o++] = kTnIac;
    out[o++] = kTnSe;
    return o;
}

size_t TelnetEncodeComPort(uint8_t *out, size_t cap, uint8_t command, uint32_t value) {
    const bool server = command >= kCpServer;
    const int width = ValueWidth(server ? static_cast<uint8_t>(command - kCpServer) : command);
    if (width < 0 || (width == 1 && value > 0xFF)) return 0;
    uint8_t v[5] = {command};
    if (width == 4) {
        v[1] = static_cast<uint8_t>(value >> 24);
        v[2] = static_cast<uint8_t>(value >> 16);
        v[3] = static_cast<uint8_t>(value >> 8);
        v[4] = static_cast<uint8_t>(value);
    } else if (width == 1) {
        v[1] = static_cast<uint8_t>(value);
    }
    return TelnetEncodeSub(out, cap, kTnComPort, v, 1 + static_cast<size_t>(width));
}

} // namespace rvx
