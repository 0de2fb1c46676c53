// The Telnet codec (rvx/telnet.h) with arbitrary bytes from a server.
//
// Input:
//   mode    bit 0 the client asks for COM-PORT-OPTION; bit 1 the server's
//           agreement to every request comes first; bits 2-7 and the input's
//           length seed the pieces of the split decode
//   then the server's bytes (the rest of the input)
//
// Checks: the bytes decoded whole (one call per event, room for everything) and
// decoded in pseudo-random pieces into pseudo-random room (1 to 64 bytes), the
// answers taken at pseudo-random moments, give the same data, events and
// answers; no call takes more than it was given or writes more than its room;
// the answers waiting never exceed their buffer, and never exceed one per
// negotiation received (each answered at most once: no loops); the data is
// never longer than the input; the data decoded, encoded again (BINARY on, and
// outside BINARY) through pseudo-random room and decoded by a fresh record in
// the same mode, is the data again, with no event. Every buffer is exactly as
// large as the call is told, so AddressSanitizer sees any access past it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "telnet.h"

namespace {

using rvx::Telnet;
using rvx::TelnetEvent;

struct Rng {
    uint32_t s;
    uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    size_t Upto(size_t n) { return 1 + Next() % n; } // 1..n
};

struct Outcome {
    std::vector<uint8_t> Data;
    std::string Events; // each event's fields and bytes, kTelnetReplyFull left out
    std::vector<uint8_t> Replies;
};

void TakeReplies(Telnet &t, Outcome &out, size_t most) {
    size_t n = 0;
    const uint8_t *p = rvx::TelnetReply(t, &n);
    if (n > rvx::kTelnetReplyMax) fz::Fail("%zu answers waiting, room for %zu", n, rvx::kTelnetReplyMax);
    if (n > most) n = most;
    out.Replies.insert(out.Replies.end(), p, p + n);
    rvx::TelnetReplySent(t, n);
}

void Record(const TelnetEvent &e, Outcome &out) {
    char head[64];
    snprintf(head, sizeof head, "%u/%u/%u/%u/%u/%u:", unsigned{e.Kind}, unsigned{e.Option}, unsigned{e.Side},
             unsigned{e.Code}, unsigned{e.Value}, unsigned{e.Length});
    out.Events += head;
    if (e.Length > 0) {
        if (e.Data == nullptr) fz::Fail("event %u with %u bytes and no data", unsigned{e.Kind}, unsigned{e.Length});
        out.Events.append(reinterpret_cast<const char *>(e.Data), e.Length);
    }
    out.Events += ';';
}

Telnet Fresh(uint32_t flags) {
    Telnet t;
    rvx::TelnetInit(t, flags);
    rvx::TelnetReplySent(t, rvx::kTelnetReplyMax);
    return t;
}

// Decodes line[0, n) into room of room() bytes per call, in pieces of piece()
// bytes, taking up to take() answers after each call (and all of them when the
// decoder asks). rng null: the whole input at once, room for all of it.
Outcome Decode(Telnet &t, const uint8_t *line, size_t n, Rng *rng) {
    Outcome out;
    size_t at = 0;
    uint64_t calls = 0;
    // Room ends where its heap block ends, so a write past it is seen.
    std::vector<uint8_t> roomBlock(rng ? 64 : n + 1);
    while (at < n || calls == 0) {
        const size_t piece = rng ? rng->Upto(n - at + 1) - 1 : n - at; // may be 0
        const size_t start = at, end = at + piece;
        const std::vector<uint8_t> in(line + at, line + end); // exactly the piece
        for (;;) {
            const size_t cap = rng ? rng->Upto(64) : n + 1;
            uint8_t *room = roomBlock.data() + roomBlock.size() - cap;
            const size_t left = end - at;
            size_t taken = SIZE_MAX, made = SIZE_MAX;
            TelnetEvent e = rvx::TelnetDecode(t, in.data() + (at - start), left, room, cap, &taken, &made);
            if (++calls > 50u * (n + 10)) fz::Fail("no progress at byte %zu of %zu", at, n);
            if (taken > left || made > cap) fz::Fail("took %zu of %zu, made %zu of %zu", taken, left, made, cap);
            if (e.Kind == rvx::kTelnetNone && taken < left && made < cap)
                fz::Fail("stopped at byte %zu with room and no event", at + taken);
            at += taken;
            out.Data.insert(out.Data.end(), room, room + made);
            if (e.Kind == rvx::kTelnetReplyFull) TakeReplies(t, out, SIZE_MAX);
            else if (e.Kind != rvx::kTelnetNone) Record(e, out);
            else if (at == end) break;
            if (rng) TakeReplies(t, out, rng->Next() % 8);
            else {
                size_t waiting = 0;
                rvx::TelnetReply(t, &waiting);
                if (waiting > rvx::kTelnetReplyMax) fz::Fail("%zu answers waiting", waiting);
            }
        }
        if (!rng) break;
    }
    TakeReplies(t, out, SIZE_MAX);
    return out;
}

// Negotiations in the server's bytes: IAC WILL/WONT/DO/DONT, also one that cuts
// a subnegotiation short, as RFC 855 reads them.
size_t CountNegotiations(const uint8_t *p, size_t n) {
    size_t count = 0;
    bool sub = false;
    for (size_t i = 0; i < n; i++) {
        if (p[i] != rvx::kTnIac || i + 1 >= n) continue;
        const uint8_t c = p[++i];
        if (c >= rvx::kTnWill && c <= rvx::kTnDont) {
            count++;
            sub = false;
            i++; // the option byte, whatever it is
        } else if (c == rvx::kTnSb) {
            sub = true;
        } else if (c == rvx::kTnSe) {
            sub = false;
        } else if (c != rvx::kTnIac && sub) {
            sub = false;
        }
    }
    return count;
}

void CheckSame(const Outcome &whole, const Outcome &split, const char *what) {
    if (whole.Data != split.Data) fz::Fail("%s: %zu data bytes whole, %zu split", what, whole.Data.size(), split.Data.size());
    if (whole.Events != split.Events) fz::Fail("%s: events differ:\n  whole %s\n  split %s", what, whole.Events.c_str(), split.Events.c_str());
    if (whole.Replies != split.Replies)
        fz::Fail("%s: %zu answer bytes whole, %zu split", what, whole.Replies.size(), split.Replies.size());
}

// Encodes data on a record whose own BINARY is on (binary) or not, through room
// of random size, then decodes it on a record reading in the same mode.
void RoundTrip(const std::vector<uint8_t> &data, bool binary, Rng &rng) {
    Telnet enc = Fresh(0);
    const uint8_t doBinary[] = {rvx::kTnIac, rvx::kTnDo, rvx::kTnBinary};
    const uint8_t willBinary[] = {rvx::kTnIac, rvx::kTnWill, rvx::kTnBinary};
    if (binary) Decode(enc, doBinary, sizeof doBinary, nullptr);
    if (rvx::TelnetOn(enc, rvx::kTelnetLocal, rvx::kTnBinary) != binary) fz::Fail("BINARY not as set up");
    std::vector<uint8_t> line;
    size_t expect = data.size();
    for (uint8_t b : data) expect += b == rvx::kTnIac || (!binary && b == 13);
    std::vector<uint8_t> roomBlock(65);
    for (size_t at = 0; at < data.size();) {
        const size_t cap = 1 + rng.Upto(64);
        uint8_t *room = roomBlock.data() + roomBlock.size() - cap;
        size_t taken = SIZE_MAX;
        const size_t n = rvx::TelnetEncode(enc, data.data() + at, data.size() - at, room, cap, &taken);
        if (n > cap || taken > data.size() - at || taken == 0)
            fz::Fail("encode: %zu bytes of %zu, took %zu", n, cap, taken);
        line.insert(line.end(), room, room + n);
        at += taken;
    }
    if (line.size() != expect) fz::Fail("encoded %zu data bytes into %zu, not %zu", data.size(), line.size(), expect);
    Telnet dec = Fresh(0);
    if (binary) Decode(dec, willBinary, sizeof willBinary, nullptr);
    Outcome back = Decode(dec, line.data(), line.size(), &rng);
    if (back.Data != data) fz::Fail("binary %d: %zu data bytes came back as %zu", binary, data.size(), back.Data.size());
    if (!back.Events.empty()) fz::Fail("binary %d: encoded data decoded with events %s", binary, back.Events.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    fz::Input in(input, size);
    const uint8_t mode = in.Byte();
    size_t n = 0;
    const uint8_t *rest = in.Rest(&n);
    std::vector<uint8_t> line;
    if (mode & 2) {
        const uint8_t agree[] = {255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 253, 44};
        line.assign(agree, agree + sizeof agree);
    }
    line.insert(line.end(), rest, rest + n);
    const uint32_t flags = (mode & 1) ? rvx::kTelnetAskComPort : 0;

    Telnet whole = Fresh(flags);
    const Outcome w = Decode(whole, line.data(), line.size(), nullptr);
    if (w.Data.size() > line.size()) fz::Fail("%zu data bytes from %zu", w.Data.size(), line.size());
    const size_t negotiations = CountNegotiations(line.data(), line.size());
    if (w.Replies.size() > 3 * negotiations)
        fz::Fail("%zu answer bytes to %zu negotiations", w.Replies.size(), negotiations);

    Rng rng{0x9E3779B9u ^ (static_cast<uint32_t>(mode >> 2) << 24) ^ static_cast<uint32_t>(line.size())};
    Telnet split = Fresh(flags);
    CheckSame(w, Decode(split, line.data(), line.size(), &rng), "split");
    if (memcmp(whole.Opt, split.Opt, sizeof whole.Opt) != 0 || whole.Parse != split.Parse)
        fz::Fail("option states or the place in a command differ whole and split");

    RoundTrip(w.Data, true, rng);
    RoundTrip(w.Data, false, rng);
    return 0;
}
