// The check values of the transfer engine, from its internal interface (the static
// library ktv32_static): CRC-16 byte by byte (UpdateCrc) and over a packet's data
// field (ComputeCheck), and the 8-bit checksum, in bytes per second.
//
// bench/run runs this program with --benchmark_format=json; it is no test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace {

std::vector<uint8_t> Field(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 2463534242u;
    for (uint8_t &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// One byte at a time through the table, as a caller that feeds bytes as they come.
void BM_UpdateCrc(benchmark::State &state) {
    BuildCrcTable();
    const std::vector<uint8_t> data = Field(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint16_t crc = 0;
        for (uint8_t b : data) crc = UpdateCrc(crc, b);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UpdateCrc)->Arg(1024);

// A whole data field, as the sender and the receiver compute it for each packet.
void BM_ComputeCheckCrc(benchmark::State &state) {
    BuildCrcTable();
    const std::vector<uint8_t> data = Field(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(ComputeCheck(data.data(), static_cast<int32_t>(data.size()), START_CRC));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComputeCheckCrc)->Arg(128)->Arg(1024);

void BM_ComputeCheckSum(benchmark::State &state) {
    const std::vector<uint8_t> data = Field(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(ComputeCheck(data.data(), static_cast<int32_t>(data.size()), NAK));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComputeCheckSum)->Arg(128)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
