// The serial component's Telnet codec (rvx/telnet.h) in bytes per second:
// decoding what a server in BINARY sends, as a stream backend does per read, and
// encoding what the application writes, each for data without 0xFF (the fast
// path: a memchr and a copy), random data (one 0xFF in 256) and all 0xFF (every
// byte doubled); memcpy of the same block beside them.
//
// bench/run runs this program with --benchmark_format=json; it is no test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "telnet.h"

namespace {

constexpr size_t kBlock = 4096; // one read of a socket

enum Kind { kNoIac = 0, kRandom = 1, kAllIac = 2 };

std::vector<uint8_t> Data(int kind) {
    std::vector<uint8_t> v(kBlock);
    uint32_t x = 2463534242u;
    for (uint8_t &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = kind == kAllIac ? 0xFF : static_cast<uint8_t>(x);
        if (kind == kNoIac && b == 0xFF) b = 0xFE;
    }
    return v;
}

// A record whose options are all agreed: BINARY both ways.
rvx::Telnet Agreed() {
    rvx::Telnet t;
    rvx::TelnetInit(t, rvx::kTelnetAskComPort);
    const uint8_t agree[] = {255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 253, 44};
    uint8_t out[sizeof agree];
    const uint8_t *p = agree;
    size_t n = sizeof agree;
    for (;;) {
        size_t taken = 0, made = 0;
        rvx::TelnetEvent e = rvx::TelnetDecode(t, p, n, out, sizeof out, &taken, &made);
        p += taken;
        n -= taken;
        if (e.Kind == rvx::kTelnetNone) break;
    }
    rvx::TelnetReplySent(t, rvx::kTelnetReplyMax);
    return t;
}

void BM_TelnetDecode(benchmark::State &state) {
    const std::vector<uint8_t> data = Data(static_cast<int>(state.range(0)));
    // What a server sends for these data bytes.
    rvx::Telnet t = Agreed();
    std::vector<uint8_t> line(rvx::TelnetEncodedMax(data.size()));
    size_t taken = 0;
    line.resize(rvx::TelnetEncode(t, data.data(), data.size(), line.data(), line.size(), &taken));
    std::vector<uint8_t> out(line.size());
    for (auto _ : state) {
        const uint8_t *p = line.data();
        size_t n = line.size(), got = 0;
        while (n > 0) {
            size_t used = 0, made = 0;
            rvx::TelnetDecode(t, p, n, out.data() + got, out.size() - got, &used, &made);
            p += used;
            n -= used;
            got += made;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Data bytes delivered per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_TelnetDecode)->Arg(kNoIac)->Arg(kRandom)->Arg(kAllIac);

void BM_TelnetEncode(benchmark::State &state) {
    const std::vector<uint8_t> data = Data(static_cast<int>(state.range(0)));
    const rvx::Telnet t = Agreed();
    std::vector<uint8_t> out(rvx::TelnetEncodedMax(data.size()));
    for (auto _ : state) {
        size_t taken = 0;
        benchmark::DoNotOptimize(rvx::TelnetEncode(t, data.data(), data.size(), out.data(), out.size(), &taken));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_TelnetEncode)->Arg(kNoIac)->Arg(kRandom)->Arg(kAllIac);

void BM_Memcpy(benchmark::State &state) {
    const std::vector<uint8_t> data = Data(kRandom);
    std::vector<uint8_t> out(data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Memcpy);

} // namespace

BENCHMARK_MAIN();
