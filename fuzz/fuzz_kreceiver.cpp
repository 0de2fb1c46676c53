// The Kermit receiver fed arbitrary packets and bytes, in arbitrary chunks
// across ktDriver calls.
//
// Input:
//   mode    bits 0-1 the block check the packets carry after the Send-Init
//           (1, 2, 3; 0: 3); bits 2-3 debug level; bits 4-5 line (DecodeLine);
//           bit 6 parity on the line setting; bit 7 streaming offered
//   timing, waits                          (see DecodeTiming)
//   faults                                 (see DecodeFaults)
//   then operations until the input ends, each an op byte:
//     bits 0-3  ktDriver calls after it, 1..16
//     bits 4-5  clock advance per call (0, 1, 10, 100 ms; a wait op: 10, 100, 1000, 5000)
//     bits 6-7  0 raw:    len, len bytes onto the line
//               1 packet: seq, type (an index into "SFADZBEYNX" or the byte
//                         itself), flags, len, len data bytes: a framed packet
//                         with its check right unless flags bit 0 damages it;
//                         bit 1 a long packet's header; bits 4-7 cut it to
//                         n/16 of its length
//               2 send-init: window, length byte: an S packet offering the
//                         window, long packets and attributes
//               3 wait:   nothing; only calls and time
//   A transfer that ends while input remains is armed again (twice at most).
//
// Checked, beyond the sanitizers and the file-call checks of the harness: once
// the input is spent and the clock runs on, the transfer ends (no Kermit wait
// lasts beyond the start timeout and the retry limit).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kpacket.h"
#include "harness.h"
#include "ktv32.h"
#include "rvx32.h"

namespace {

const char kTypes[] = "SFADZBEYNX";

void Arm() {
    if (ktStartRx(fz::kLib, nullptr, KT_KERMIT, 1) != 1) fz::Fail("ktStartRx refused");
}

void PutFrame(uint8_t seq, uint8_t type, const uint8_t *data, int32_t n, int32_t check, uint8_t flags) {
    static uint8_t wire[kKPacketMax];
    int32_t len = KBuildPacket(wire, seq, type, data, n, check, (flags & 2) ? 10 : kKNormalMax, 0x0D);
    if (len <= 0) return;
    if (flags & 1) wire[len / 2] ^= 0x08;
    if (int cut = flags >> 4) len = len * cut / 16;
    fz::PeerPut(wire, static_cast<size_t>(len));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    fz::Config cfg;
    const uint8_t mode = in.Byte();
    const int32_t check = (mode & 3) ? (mode & 3) : 3;
    cfg.Debug = (mode >> 2) & 3;
    fz::DecodeLine((mode >> 4) & 3, &cfg);
    uint8_t timing = in.Byte();
    uint8_t waits = in.Byte();
    fz::DecodeTiming(timing, waits, &cfg);
    fz::Faults faults;
    fz::DecodeFaults(in.Byte(), &faults);
    fz::SetFaults(faults);

    fz::BeginSession(cfg, fz::Box().Rx);
    ktSetParameter(fz::kLib, ParKParity, (mode & 0x40) ? 2 : 0);
    ktSetParameter(fz::kLib, ParKStreaming, (mode & 0x80) ? 1 : 0);
    Arm();
    int rearms = 0;
    bool initDone = false;
    fz::PeerLog peer;
    int32_t state = ktGetParameter(fz::kLib, ParState);

    while (in.More()) {
        const fz::Op o = fz::DecodeOp(in.Byte());
        const int calls = o.Calls;
        const uint32_t step = o.Step;
        switch (o.Kind) {
            case 0: fz::PutPeerBytes(in); break;
            case 1: {
                uint8_t seq = in.Byte() & 63;
                uint8_t t = in.Byte();
                uint8_t type = t < sizeof kTypes - 1 ? static_cast<uint8_t>(kTypes[t]) : t;
                uint8_t flags = in.Byte();
                size_t got = 0;
                const uint8_t *bytes = in.Take(in.Byte() * 8u, &got);
                PutFrame(seq, type, bytes, static_cast<int32_t>(got), type == 'S' || !initDone ? 1 : check, flags);
                break;
            }
            case 2: {
                KInit i = KInitDefaults();
                i.Window = 1 + in.Byte() % 31;
                i.LongLength = 10 + in.Byte() * 35;
                i.Check = static_cast<uint8_t>('0' + check);
                i.Rept = '~';
                i.Capas = kKCapaLong | kKCapaWindows | kKCapaAttributes;
                uint8_t b[32];
                PutFrame(0, 'S', b, KEncodeInit(i, b), 1, 0);
                initDone = true;
                break;
            }
            default: break;
        }
        state = fz::DriveSteps(true, calls, step, &peer);
        if (state == 0) {
            if (!in.More() || rearms == 2) break;
            rearms++;
            initDone = false;
            Arm();
        }
    }

    // The input is spent: the clock runs on past the start timeout and every
    // packet's tries; the receiver must give up by then.
    if (state != 0) {
        const uint32_t longest =
            std::max(cfg.LongestWait(false), static_cast<uint32_t>(cfg.StartTimeoutSeconds) * 1000u);
        const uint32_t budget = 12 * longest + cfg.LineTime(rvxTxQue(fz::kPeer)) + 5000;
        uint32_t elapsed = 0, calls = 0;
        while (elapsed < budget && calls < fz::kDrainCallLimit) {
            int32_t before = state;
            state = fz::Drive(true);
            calls++;
            bool sent = fz::PeerTake(&peer) > 0;
            if (state == 0) break;
            uint32_t s = fz::DrainStep(elapsed, sent || state != before);
            fz::Clock::Advance(s);
            elapsed += s;
        }
        if (state != 0) fz::Fail("Kermit receiver still in state %d after %u ms without input", state, elapsed);
    }
    fz::EndSession();
    return 0;
}
