// The library against itself: a sender on one port and a receiver on another,
// joined by the virtual null-modem with a fuzz-chosen fault model (bytes changed,
// lost and added, each direction its own), line speed, timings and files.
//
// Input:
//   mode     bits 0-1 start character (NAK, 'C', 'G', 'Z': ZMODEM, always a
//            batch); bit 2 batch; bit 3
//            1024-byte packets; bits 4-5 line (see DecodeLine); bits 6-7 debug level
//   timing, waits                              (see DecodeTiming)
//   forward  corrupt, drop, insert: per million, 20 each unit, sender to receiver
//   back     bits 0-3 corrupt, bits 4-7 drop: per million, 300 each unit, receiver
//            to sender
//   seed     32 bits, of both directions' fault models
//   size of a.bin, size of b.bin               (16 bits each, modulo 5000 and 2000)
//   pace     bits 0-1 the clock step per round while the transfer moves (1, 2, 5,
//            10 ms)
//   the rest seeds the files' bytes
//
// Checked, beyond the sanitizers and the file-call checks of the harness:
//   - both ends finish;
//   - a receiver that reports success holds every file exactly as sent (XMODEM:
//     padded to whole packets with the pad byte), unless the 8-bit checksum was
//     in use on a line that changes bytes: it cannot see every change; nor can
//     CRC-16 (one damaged packet in 65536 passes), so a difference is forgiven
//     when the receiver read a packet with exactly the data it wrote, a CRC that
//     matches it, and bytes the sender never sent (ZMODEM's CRC-32 between
//     the library's two ends is forgiven nothing);
//   - on a line without faults, at a speed and with waits a transfer fits in,
//     both ends report success.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "ktv32.h"
#include "port/port.h"
#include "rvx32.h"

namespace {

constexpr int32_t kTx = fz::kLib, kRx = fz::kPeer;

std::string Make(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 29);
    }
    return s;
}

void Write(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fz::Fail("cannot write '%s'", path.c_str());
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fz::Fail("short write of '%s'", path.c_str());
    close(fd);
}

bool Read(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

// Every byte the receiver read from the line and every byte the sender wrote to
// it, in order, for telling a CRC-16 collision from a fault of the library.
std::string g_read, g_written;

int32_t TapGetChar(int32_t port) {
    int32_t c = g_RvxDefault.GetChar(port);
    if (port == kRx && c >= 0) g_read.push_back(static_cast<char>(c));
    return c;
}

int32_t TapGetBuffer(int32_t port, char *buffer, int32_t count) {
    int32_t n = g_RvxDefault.GetBuffer(port, buffer, count);
    if (port == kRx && n > 0) g_read.append(buffer, static_cast<size_t>(n));
    return n;
}

int32_t TapPutChar(int32_t port, int32_t byte) {
    int32_t r = g_RvxDefault.PutChar(port, byte);
    if (port == kTx && r >= 0) g_written.push_back(static_cast<char>(byte));
    return r;
}

int32_t TapPutBuffer(int32_t port, const char *buffer, int32_t count) {
    int32_t n = g_RvxDefault.PutBuffer(port, buffer, count);
    if (port == kTx && n > 0) g_written.append(buffer, static_cast<size_t>(n));
    return n;
}

uint16_t Crc16(const char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(p[i]) << 8));
        for (int k = 0; k < 8; k++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// True when the difference at offset `at` of a received file is damage CRC-16
// could not see: some packet the receiver read carries the file's bytes around
// `at` (the whole packet, or up to the file's end), its CRC matches its data, and
// the packet as read is nowhere in what the sender wrote. A packet written twice
// or in the wrong place by the library was sent as it is, so it is not forgiven.
// Answers the end of that packet's data in the file, 0 when there is none.
size_t UndetectedDamage(const std::string &have, size_t at) {
    for (size_t size : {size_t{128}, size_t{1024}}) {
        const char head = size == 128 ? 0x01 : 0x02;
        for (size_t start = at / 128 * 128; start + size > at; start -= 128) {
            const std::string piece = have.substr(start, size);
            for (size_t pos = g_read.find(piece); pos != std::string::npos; pos = g_read.find(piece, pos + 1)) {
                if (pos < 3 || g_read[pos - 3] != head || pos + size + 2 > g_read.size()) continue;
                const uint16_t crc = static_cast<uint16_t>(static_cast<uint8_t>(g_read[pos + size]) << 8 |
                                                           static_cast<uint8_t>(g_read[pos + size + 1]));
                if (Crc16(g_read.data() + pos, size) != crc) continue;
                if (g_written.find(g_read.substr(pos - 3, size + 5)) == std::string::npos) return start + piece.size();
            }
            if (start == 0) break;
        }
    }
    return 0;
}

// What an XMODEM receiver keeps of a file: whole 128-byte packets, the last one
// filled with the pad byte; an empty file still goes out as one packet of fill.
std::string Padded(const std::string &file, uint8_t pad) {
    size_t whole = file.empty() ? 128 : (file.size() + 127) / 128 * 128;
    std::string s = file;
    s.resize(whole, static_cast<char>(pad));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::Init();
    return 0;
}

// A receiver still asking for the first thing a sender sends: after the sender
// has ended, nothing more will come (the ZMODEM receiver asks with ZRINIT).
bool AwaitsFirst(int32_t state) {
    return state == RX_SEND_NCG || state == RX_AWAIT_FIRST || state == KT_ZRX_INIT || state == KT_ZRX_AWAIT_FRAME;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    fz::Config cfg;
    uint8_t mode = in.Byte();
    static const uint8_t kStarts[4] = {fz::kNak, 'C', 'G', KT_ZMODEM};
    const uint8_t start = kStarts[mode & 3];
    const bool zmodem = start == KT_ZMODEM;
    const int32_t batch = zmodem ? 1 : (mode >> 2) & 1;
    const int32_t oneK = (mode >> 3) & 1;
    fz::DecodeLine((mode >> 4) & 3, &cfg);
    cfg.Debug = mode >> 6;
    uint8_t timing = in.Byte();
    uint8_t waits = in.Byte();
    fz::DecodeTiming(timing, waits, &cfg);
    const int32_t corrupt = 20 * in.Byte(), drop = 20 * in.Byte(), insert = 20 * in.Byte();
    uint8_t back = in.Byte();
    const int32_t backCorrupt = 300 * (back & 15), backDrop = 300 * (back >> 4);
    const uint32_t seed = in.Word() | (static_cast<uint32_t>(in.Word()) << 16);
    const size_t sizeA = in.Word() % 5000, sizeB = in.Word() % 2000;
    static const uint32_t kPaces[4] = {1, 2, 5, 10};
    const uint32_t pace = kPaces[in.Byte() & 3];
    size_t got = 0;
    const uint8_t *rest = in.Rest(&got);
    uint32_t contentSeed = 0;
    for (size_t i = 0; i < got; i++) contentSeed = contentSeed * 31 + rest[i];

    const std::string a = Make(sizeA, contentSeed), b = Make(sizeB, contentSeed + 1);
    Write(fz::Box().Tx + "/a.bin", a);
    Write(fz::Box().Tx + "/b.bin", b);

    fz::BeginLoopSession(cfg, fz::Box().Rx, fz::Box().Tx);
    rvxSetLine(kTx, RVX_SIM_SEED, static_cast<int32_t>(seed));
    rvxSetLine(kTx, RVX_SIM_CORRUPT_PPM, corrupt);
    rvxSetLine(kTx, RVX_SIM_DROP_PPM, drop);
    rvxSetLine(kTx, RVX_SIM_INSERT_PPM, insert);
    rvxSetLine(kRx, RVX_SIM_SEED, static_cast<int32_t>(seed ^ 0x5A5A5A5Au));
    rvxSetLine(kRx, RVX_SIM_CORRUPT_PPM, backCorrupt);
    rvxSetLine(kRx, RVX_SIM_DROP_PPM, backDrop);
    g_read.clear();
    g_written.clear();
    g_Rvx.GetChar = TapGetChar;
    g_Rvx.GetBuffer = TapGetBuffer;
    g_Rvx.PutChar = TapPutChar;
    g_Rvx.PutBuffer = TapPutBuffer;

    if (ktStartRx(kRx, "single.bin", start, batch) != 1) fz::Fail("ktStartRx refused");
    if (ktStartTx(kTx, batch ? "a.bin,b.bin" : "a.bin", oneK, zmodem ? KT_ZMODEM : batch) != 1)
        fz::Fail("ktStartTx refused");

    // Every wait is bounded by a deadline except the receiver's call for its
    // first packet; so once the sender has ended, a receiver still waiting for
    // its first packet is done too (nothing more will come).
    const uint32_t budget = 4u * 3600u * 1000u;
    uint32_t elapsed = 0, rounds = 0;
    int32_t txState = -1, rxState = -1;
    for (; elapsed < budget && rounds < 400000; rounds++) {
        int32_t rxBefore = rxState, txBefore = txState;
        rxState = fz::Drive(true, kRx);
        txState = fz::Drive(false, kTx);
        if (txState == 0 && rxState == 0) break;
        if (txState == 0 && AwaitsFirst(rxState) && ktGetParameter(kRx, ParAckCount) == 0) break;
        bool moved = rxState != rxBefore || txState != txBefore || rvxRxQue(kRx) > 0 || rvxRxQue(kTx) > 0;
        uint32_t step = moved ? pace : fz::DrainStep(elapsed, false);
        fz::Clock::Advance(step);
        elapsed += step;
    }
    if (txState != 0)
        fz::Fail("sender still in state %d after %u ms and %u rounds (receiver state %d)", txState, elapsed, rounds,
                 rxState);
    // The receiver may still wait for the next file's start after a failed sender:
    // its deadline ends that; run it out.
    for (uint32_t t = 0; rxState != 0 && t < 4 * cfg.LongestWait(false) + 5000; t += 10) {
        rxState = fz::Drive(true, kRx);
        if (AwaitsFirst(rxState) && ktGetParameter(kRx, ParAckCount) == 0) break;
        fz::Clock::Advance(10);
    }
    if (rxState != 0 && !(AwaitsFirst(rxState) && ktGetParameter(kRx, ParAckCount) == 0))
        fz::Fail("receiver still in state %d after the sender ended", rxState);

    const int32_t txCode = ktGetParameter(kTx, ParErrorCode);
    const int32_t rxCode = rxState == 0 ? ktGetParameter(kRx, ParErrorCode) : 1;
    const bool faults = corrupt || drop || insert || backCorrupt || backDrop;
    const bool changes = corrupt || insert || drop;
    const uint8_t pad = static_cast<uint8_t>(cfg.PadChar);

    if (rxCode == 0 && !(start == fz::kNak && changes)) {
        std::vector<std::pair<std::string, std::string>> want;
        if (batch) {
            want = {{"a.bin", a}, {"b.bin", b}};
        } else {
            want = {{"single.bin", Padded(a, pad)}};
        }
        for (const auto &w : want) {
            std::string have;
            if (!Read(fz::Box().Rx + "/" + w.first, &have))
                fz::Fail("the receiver reports success but '%s' is missing", w.first.c_str());
            size_t at = 0;
            for (;;) {
                while (at < have.size() && at < w.second.size() && have[at] == w.second[at]) at++;
                if (have.size() != w.second.size() || at == have.size()) break;
                size_t end = changes && start != fz::kNak && !zmodem ? UndetectedDamage(have, at) : 0;
                if (end == 0) break;
                at = end;
            }
            if (have.size() != w.second.size() || at < have.size()) {
                fz::Fail("the receiver reports success but '%s' holds %zu bytes, %zu sent, first difference at %zu",
                         w.first.c_str(), have.size(), w.second.size(), at);
            }
        }
    }

    // A clean line at a speed the waits allow: nothing may fail.
    const bool roomy = cfg.TimeUnit == 1000 && cfg.WaitFactor >= 2 && cfg.RxWaitFactor >= 2 &&
                       cfg.AckWaitFactor >= 2 && cfg.Baud != 9600 && pace <= 10;
    if (!faults && roomy && (txCode != 0 || rxCode != 0))
        fz::Fail("a clean line ended with sender %d, receiver %d", txCode, rxCode);
    fz::EndSession();
    return 0;
}
