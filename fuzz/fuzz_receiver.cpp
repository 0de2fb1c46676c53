// The receiver fed arbitrary line input, in arbitrary chunks across ktDriver calls.
//
// Input:
//   mode    bits 0-1 start character: NAK, 'C', 'G', or 3: the next byte
//           bit 2 batch; bits 3-4 debug level; bit 5 no NAK of short packets;
//           bits 6-7 line (see DecodeLine)
//   [start] only when mode selects it
//   timing, waits                          (see DecodeTiming)
//   faults                                 (see DecodeFaults)
//   then operations until the input ends, each an op byte:
//     bits 0-3  ktDriver calls after it, 1..16
//     bits 4-5  clock advance per call (0, 1, 10, 100 ms; a wait op: 10, 100, 1000, 5000)
//     bits 6-7  0 raw:    len, len bytes onto the line
//               1 packet: blk, flags, len, len data bytes -> a framed packet whose
//                         check value is right for the receiver's mode unless
//                         damaged; flags: bit 0 STX (1024), bit 1 damage the check,
//                         bit 2 damage the complement, bit 3 fill with 0x1A (else
//                         NUL), bits 4-7 cut the frame to n/16 of its length
//               2 line:   arg; bit 0 CTS as the receiver sees it, bit 1 also
//                         query the file name into a buffer of arg >> 3 bytes,
//                         bit 2 the peer hangs up
//               3 wait:   nothing; only calls and time
//   A transfer that ends while input remains is armed again (twice at most).
//
// Checked, beyond the sanitizers and the file-call checks of the harness: once the
// input is spent and the clock runs on, the transfer ends (a ZMODEM receiver's
// start within the start timeout), or it is the one wait documented to last (a single or first file that has accepted nothing yet, still
// sending its start character).
#include <algorithm>
#include <cstring>
#include <vector>

#include "harness.h"
#include "ktv32.h"
#include "rvx32.h"

namespace {


struct Run {
    uint8_t Start = 'C';
    int32_t Batch = 0;
    fz::PeerLog Peer;
};

void Arm(Run &run) {
    if (ktStartRx(fz::kLib, "single.bin", run.Start, run.Batch) != 1) fz::Fail("ktStartRx refused");
}

void Probe(int size) {
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1));
    int32_t n = ktGetFileName(fz::kLib, size > 0 ? buf.data() : nullptr, size);
    if (size < 1) {
        if (n != 0) fz::Fail("ktGetFileName with size %d answered %d", size, n);
        return;
    }
    if (n < 0 || n > size) fz::Fail("ktGetFileName(size %d) answered %d", size, n);
    if (n < size && buf[static_cast<size_t>(n)] != '\0') fz::Fail("ktGetFileName: no terminator at %d", n);
    char line[96];
    ktGetMessage(fz::kLib, line, static_cast<int32_t>(1 + size % 90));
}

void PutPacket(fz::Input &in, const Run &run) {
    uint8_t blk = in.Byte();
    uint8_t flags = in.Byte();
    size_t want = in.Byte();
    size_t size = (flags & 1) ? 1024 : 128;
    std::vector<uint8_t> data(size, (flags & 8) ? 0x1A : 0x00);
    size_t got = 0;
    const uint8_t *bytes = in.Take(want < size ? want : size, &got);
    memcpy(data.data(), bytes, got);
    uint8_t cmp = static_cast<uint8_t>(255 - blk);
    if (flags & 4) cmp = static_cast<uint8_t>(cmp ^ 0x01);
    std::string frame = fz::Frame((flags & 1) ? fz::kStx : fz::kSoh, blk, cmp, data.data(), size,
                                  run.Start == fz::kNak, (flags & 2) ? 1 : 0);
    if (int cut = flags >> 4) frame.resize(frame.size() * static_cast<size_t>(cut) / 16);
    fz::PeerPut(frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    Run run;
    fz::Config cfg;
    uint8_t mode = in.Byte();
    switch (mode & 3) {
        case 0: run.Start = fz::kNak; break;
        case 1: run.Start = 'C'; break;
        case 2: run.Start = 'G'; break;
        default: run.Start = in.Byte(); break;
    }
    run.Batch = (mode >> 2) & 1;
    cfg.Debug = (mode >> 3) & 3;
    cfg.NakShortPackets = (mode & 0x20) ? 0 : 1;
    fz::DecodeLine(mode >> 6, &cfg);
    uint8_t timing = in.Byte();
    uint8_t waits = in.Byte();
    fz::DecodeTiming(timing, waits, &cfg);
    fz::Faults faults;
    fz::DecodeFaults(in.Byte(), &faults);
    fz::SetFaults(faults);

    fz::BeginSession(cfg, fz::Box().Rx);
    Arm(run);
    int rearms = 0;
    int32_t state = ktGetParameter(fz::kLib, ParState);

    while (in.More()) {
        const fz::Op o = fz::DecodeOp(in.Byte());
        const int calls = o.Calls;
        const uint32_t step = o.Step;
        switch (o.Kind) {
            case 0: fz::PutPeerBytes(in); break;
            case 1: PutPacket(in, run); break;
            case 2: {
                uint8_t arg = in.Byte();
                fz::PeerSetCts(arg & 1);
                if (arg & 2) Probe(arg >> 3);
                if (arg & 4) fz::PeerHangUp();
                break;
            }
            default: break;
        }
        state = fz::DriveSteps(true, calls, step, &run.Peer);
        if (state == 0) {
            if (!in.More() || rearms == 2) break;
            rearms++;
            Arm(run);
        }
    }

    // The input is spent: the clock runs on (DrainStep) far past the longest
    // wait the settings allow.
    if (state != 0) {
        uint32_t longest = cfg.LongestWait(false);
        // A ZMODEM receiver repeats its first ZRINIT until the start timeout,
        // which is longer than any of its other waits.
        if (run.Start == KT_ZMODEM)
            longest = std::max(longest, static_cast<uint32_t>(cfg.StartTimeoutSeconds) * 1000u);
        const uint32_t budget = 4 * longest + cfg.LineTime(rvxTxQue(fz::kPeer)) + 5000;
        // Long enough in the lasting wait to be sure no armed deadline is left:
        // any would have fired within one longest wait.
        const uint32_t settle = 2 * longest + 1000;
        uint32_t elapsed = 0, lasting = 0, calls = 0;
        uint64_t startsBefore = 0;
        bool lastingSeen = false;
        while (elapsed < budget && calls < fz::kDrainCallLimit) {
            int32_t before = state;
            state = fz::Drive(true);
            calls++;
            bool sent = fz::PeerTake(&run.Peer) > 0;
            if (state == 0) break;
            bool waitingFirst = (state == RX_SEND_NCG || state == RX_AWAIT_FIRST) &&
                                ktGetParameter(fz::kLib, ParAckCount) == 0;
            if (waitingFirst) {
                if (!lastingSeen) {
                    lastingSeen = true;
                    lasting = 0;
                    startsBefore = run.Peer.Count[run.Start];
                }
                if (lasting >= settle && run.Peer.Count[run.Start] >= startsBefore + 2) break;
            } else {
                lastingSeen = false;
            }
            // The lasting wait sends its start character again and again: that
            // is no progress.
            uint32_t step = fz::DrainStep(elapsed, !waitingFirst && (sent || state != before));
            fz::Clock::Advance(step);
            elapsed += step;
            lasting += step;
        }
        if (state != 0) {
            bool waitingFirst = (state == RX_SEND_NCG || state == RX_AWAIT_FIRST) &&
                                ktGetParameter(fz::kLib, ParAckCount) == 0;
            if (!waitingFirst)
                fz::Fail("receiver still in state %d after %u ms and %u calls without input (longest wait %u ms)",
                         state, elapsed, calls, longest);
            if (run.Peer.Count[run.Start] < startsBefore + 2)
                fz::Fail("receiver waits for its first packet but stopped sending its start character");
        }
    }
    fz::EndSession();
    return 0;
}
