// The sender fed arbitrary replies, sending files of fuzz-chosen sizes.
//
// Input:
//   mode    bit 0 1024-byte packets; bit 1 batch; bits 2-3 debug level;
//           bits 4-5 line (see DecodeLine); bits 6-7 the name list (below)
//   timing, waits                          (see DecodeTiming)
//   extra   bits 0-3 start timeout (0: 60 s, else 4 s each); bits 4-7 pad byte
//           selector (0: the default 0x1A)
//   faults                                 (see DecodeFaults)
//   size of a.bin, size of b.bin           (16 bits each, taken modulo 9000)
//   then operations until the input ends, each an op byte:
//     bits 0-3  ktDriver calls after it, 1..16
//     bits 4-5  clock advance per call (0, 1, 10, 100 ms; a wait op: 10, 100, 1000, 5000)
//     bits 6-7  0 raw:     len, len reply bytes onto the line
//               1 replies: arg; the reply arg & 7 from {ACK, NAK, 'C', 'G', CAN,
//                          EOT, NUL, 0xFF}, (arg >> 3) + 1 times
//               2 line:    arg; bit 0 CTS as the sender sees it, bit 2 the
//                          peer hangs up
//               3 wait:    nothing; only calls and time
//   A transfer that ends while input remains is armed again (twice at most).
//
// Checked, beyond the sanitizers and the file-call checks of the harness: the
// sender never creates a file, and once the replies stop and the clock runs on,
// it ends: it waits for its start character only up to StartTimeout, and every
// other wait has its deadline.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "ktv32.h"
#include "rvx32.h"

namespace {

const uint8_t kReplies[8] = {fz::kAck, fz::kNak, 'C', 'G', fz::kCan, fz::kEot, 0x00, 0xFF};

const char *const kSingleNames[4] = {"a.bin", "b.bin", "missing.bin", ""};
const char *const kBatchNames[4] = {"a.bin", "a.bin,b.bin", "b.bin,missing.bin", "a.bin,b.bin,a.bin,"};

// The sender's files, written here and not through the library, whose file
// calls the harness checks.
void WriteSource(const std::string &name, size_t size) {
    std::string path = fz::Box().Tx + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fz::Fail("cannot write '%s'", path.c_str());
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + size);
    if (size && write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) fz::Fail("short write of '%s'", path.c_str());
    close(fd);
}

struct Run {
    const char *Names = "a.bin";
    int32_t OneK = 0;
    int32_t Batch = 0;
    fz::PeerLog Peer;
};

void Arm(const Run &run) {
    if (ktStartTx(fz::kLib, run.Names, run.OneK, run.Batch) != 1) fz::Fail("ktStartTx refused");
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
    run.OneK = mode & 1;
    run.Batch = (mode >> 1) & 1;
    cfg.Debug = (mode >> 2) & 3;
    fz::DecodeLine((mode >> 4) & 3, &cfg);
    run.Names = run.Batch ? kBatchNames[mode >> 6] : kSingleNames[mode >> 6];
    uint8_t timing = in.Byte();
    uint8_t waits = in.Byte();
    fz::DecodeTiming(timing, waits, &cfg);
    uint8_t extra = in.Byte();
    cfg.StartTimeoutSeconds = (extra & 15) == 0 ? 60 : 4 * (extra & 15);
    static const int32_t kPads[4] = {0x1A, 0x00, 0xFF, 0x80};
    cfg.PadChar = kPads[(extra >> 4) & 3];
    fz::Faults faults;
    fz::DecodeFaults(in.Byte(), &faults);
    fz::SetFaults(faults);
    WriteSource("a.bin", in.Word() % 9000);
    WriteSource("b.bin", in.Word() % 9000);

    fz::BeginSession(cfg, fz::Box().Tx);
    fz::ForbidCreate(true);
    Arm(run);
    int rearms = 0;
    int32_t state = ktGetParameter(fz::kLib, ParState);

    while (in.More()) {
        const fz::Op o = fz::DecodeOp(in.Byte());
        const int calls = o.Calls;
        const uint32_t step = o.Step;
        switch (o.Kind) {
            case 0: fz::PutPeerBytes(in); break;
            case 1: {
                uint8_t arg = in.Byte();
                fz::PeerPut(std::string(static_cast<size_t>((arg >> 3) + 1), static_cast<char>(kReplies[arg & 7])));
                break;
            }
            case 2: {
                uint8_t arg = in.Byte();
                fz::PeerSetCts(arg & 1);
                if (arg & 4) fz::PeerHangUp();
                break;
            }
            default: break;
        }
        state = fz::DriveSteps(false, calls, step, &run.Peer);
        if (state == 0) {
            if (!in.More() || rearms == 2) break;
            rearms++;
            Arm(run);
        }
    }

    if (state != 0) {
        // The EOT goes out up to ten times, each after a wait. A 'G' sender needs
        // no replies and sends the rest of its files first, as fast as the line
        // takes them: at most three files of 9000 bytes and their packets' framing.
        // Everything else ends within one longest wait.
        const uint32_t longest = cfg.LongestWait(true);
        const uint32_t eot = 10u * static_cast<uint32_t>(cfg.WaitFactor) * static_cast<uint32_t>(cfg.TimeUnit);
        const uint32_t budget = 2 * longest + eot + cfg.LineTime(rvxTxQue(fz::kLib) + 40000) + 5000;
        uint32_t elapsed = 0, calls = 0;
        while (elapsed < budget && calls < fz::kDrainCallLimit) {
            int32_t before = state;
            state = fz::Drive(false);
            calls++;
            bool sent = fz::PeerTake(&run.Peer) > 0;
            if (state == 0) break;
            uint32_t step = fz::DrainStep(elapsed, sent || state != before);
            fz::Clock::Advance(step);
            elapsed += step;
        }
        if (state != 0)
            fz::Fail("sender still in state %d after %u ms and %u calls without replies (longest wait %u ms)", state,
                     elapsed, calls, longest);
    }
    fz::EndSession();
    return 0;
}
