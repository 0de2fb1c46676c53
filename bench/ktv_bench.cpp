// The library alone, through its public API as an application calls it (the
// shared libktv32 and librvx32): the cost of one ktDriver step on an idle port and
// on ports waiting for their peers, as 1, 16 and 256 of them are active, and the
// cost of a packet moved end to end over the virtual null-modem.
//
// bench/run runs this program with --benchmark_format=json and reads the results;
// it is no test, and nothing here decides whether a number is good enough.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ktv32.h"
#include "rvx32.h"

namespace {

std::string g_Dir;  // scratch directory for the files the transfers move

std::string Path(const std::string &name) { return g_Dir + "/" + name; }

void WriteRandomFile(const std::string &path, size_t size) {
    std::vector<unsigned char> bytes(size);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<unsigned char>(x >> 24);
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(bytes.data(), 1, size, f) != size) std::abort();
    std::fclose(f);
}

// The messages pile up in each port's ring otherwise (and the ring is cheap to
// drain, but draining is the application's cost, not the step's).
void DrainAll(int32_t first, int32_t last) {
    char line[128];
    for (int32_t p = first; p <= last; p++)
        while (ktGetMessage(p, line, sizeof line) == 1) {
        }
}

// --- one step on an idle port ------------------------------------------------------
// A port acquired and never armed: what an application pays for each port it polls
// while that port has nothing to do.
void BM_DriverIdlePort(benchmark::State &state) {
    ktAcquire(0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(ktDriver(0));
    ktRelease();
}
BENCHMARK(BM_DriverIdlePort);

// --- one step on ports waiting for their peers ---------------------------------------
// N senders, each armed and waiting for its receiver's start character on a
// virtual line that stays silent: the steady cost of a port in a transfer that is
// waiting. The calls go round the N ports, as an application serving them would.
// The ports are linked in pairs among themselves (port 1 unacquired for N = 1), and
// senders waiting for a start character send nothing, so no line ever carries a byte.
void BM_DriverWaitingVirtual(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const std::string file = Path("wait.bin");
    WriteRandomFile(file, 4096);
    for (int32_t p = 0; p < (n < 2 ? 2 : n); p += 2) rvxLink(p, p + 1);
    ktAcquire(0, n - 1);
    ktSetParameter(0, ParStartTimeout, 1000000);  // seconds: never during the run
    for (int32_t p = 0; p < n; p++) {
        ktSetString(p, StrDirectory, g_Dir.c_str());
        ktStartTx(p, "wait.bin", 1, 0);
        for (int i = 0; i < 4; i++) ktDriver(p);  // begin -> open -> await start
        if (ktGetParameter(p, ParState) != KT_TX_AWAIT_START) {
            state.SkipWithError("a sender did not reach its wait for the start character");
            break;
        }
    }
    DrainAll(0, n - 1);
    int32_t port = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ktDriver(port));
        if (++port == n) port = 0;
    }
    for (int32_t p = 0; p < n; p++) {
        if (ktGetParameter(p, ParState) != KT_TX_AWAIT_START) state.SkipWithError("a sender left its wait");
        ktAbort(p);
    }
    ktRelease();
    ktSetParameter(0, ParStartTimeout, 60);
    for (int32_t p = 0; p < (n < 2 ? 2 : n); p++) rvxClose(p);
}
BENCHMARK(BM_DriverWaitingVirtual)->Arg(1)->Arg(16)->Arg(256);

// The same over pipe lines ("fd:IN,OUT": a pipe nobody writes to, and /dev/null):
// N batch receivers waiting for their first packet, as on real descriptors, where
// looking for input is a system call.
void BM_DriverWaitingPipe(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    int sink = open("/dev/null", O_WRONLY);
    std::vector<int> fds;
    bool ok = sink >= 0;
    for (int32_t p = 0; p < n && ok; p++) {
        int pair[2];
        if (pipe(pair) != 0) {
            ok = false;
            break;
        }
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
        std::string device = "fd:" + std::to_string(pair[0]) + "," + std::to_string(sink);
        ok = rvxOpen(p, device.c_str(), 115200) == 0;
    }
    if (!ok) {
        state.SkipWithError("cannot open the pipe lines (descriptor limit?)");
    } else {
        ktAcquire(0, n - 1);
        for (int32_t p = 0; p < n; p++) {
            ktStartRx(p, "", 'C', 1);
            for (int i = 0; i < 6; i++) ktDriver(p);  // begin -> open -> first -> 'C' -> await
            if (ktGetParameter(p, ParState) != KT_RX_AWAIT_FIRST) {
                state.SkipWithError("a receiver did not reach its wait for the first packet");
                break;
            }
        }
        DrainAll(0, n - 1);
        int32_t port = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(ktDriver(port));
            if (++port == n) port = 0;
        }
        for (int32_t p = 0; p < n; p++) ktAbort(p);
        ktRelease();
    }
    for (int32_t p = 0; p < n; p++) rvxClose(p);
    for (int fd : fds) close(fd);
    if (sink >= 0) close(sink);
}
BENCHMARK(BM_DriverWaitingPipe)->Arg(1)->Arg(16)->Arg(256);

// --- a packet end to end over the virtual null-modem ------------------------------------
// Sender on port 0, receiver on port 1, an unpaced virtual line between them, both
// stepped in turn from this thread: each iteration is one whole transfer of a file,
// and the time per packet is everything both ends do for it (the steps, the file
// read and write, the check values, the line).
//
// The time unit is set to 3 ms so that the sender's quarter-unit hold after a file's
// first packet rounds to nothing (it is a per-file wait, not a per-packet cost); the
// wait factors are raised so that every deadline stays 30 ms or more.
struct PacketCase {
    const char *Name;
    int32_t Start;   // the receiver's start character
    int32_t OneK;
    int32_t Batch;
    int32_t PacketSize;
    int32_t FileSize;
};

const PacketCase kPacketCases[] = {
    {"xmodem-crc", 'C', 0, 0, 128, 256 * 1024},
    {"xmodem-1k", 'C', 1, 0, 1024, 1024 * 1024},
    {"ymodem-1k", 'C', 1, 1, 1024, 1024 * 1024},
    {"ymodem-g", 'G', 1, 1, 1024, 1024 * 1024},
};

void BM_PacketVirtual(benchmark::State &state) {
    const PacketCase &c = kPacketCases[state.range(0)];
    state.SetLabel(c.Name);
    const std::string in = g_Dir + "/tx";
    const std::string out = g_Dir + "/rx";
    mkdir(in.c_str(), 0700);
    mkdir(out.c_str(), 0700);
    WriteRandomFile(in + "/data.bin", static_cast<size_t>(c.FileSize));
    rvxLink(0, 1);
    ktAcquire(0, 1);
    ktSetParameter(0, ParTimeUnit, 3);
    ktSetParameter(0, ParWaitFactor, 10);
    ktSetParameter(0, ParAckWaitFactor, 100);
    ktSetParameter(0, ParRxWaitFactor, 100);
    ktSetString(0, StrDirectory, in.c_str());
    ktSetString(1, StrDirectory, out.c_str());
    const int32_t packets = (c.FileSize + c.PacketSize - 1) / c.PacketSize;
    int64_t moved = 0;
    for (auto _ : state) {
        ktStartRx(1, c.Batch ? "" : "data.bin", c.Start, c.Batch);
        ktStartTx(0, "data.bin", c.OneK, c.Batch);
        for (;;) {
            int32_t rx = ktDriver(1);
            int32_t tx = ktDriver(0);
            if (rx == 0 && tx == 0) break;
        }
        if (ktGetParameter(0, ParErrorCode) != 0 || ktGetParameter(1, ParErrorCode) != 0) {
            state.SkipWithError("a transfer failed");
            break;
        }
        DrainAll(0, 1);
        moved += packets;
    }
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets));
    state.SetBytesProcessed(moved * c.PacketSize);
    ktSetParameter(0, ParTimeUnit, 1000);
    ktSetParameter(0, ParWaitFactor, 2);
    ktSetParameter(0, ParAckWaitFactor, 10);
    ktSetParameter(0, ParRxWaitFactor, 5);
    ktRelease();
    rvxClose(0);
    rvxClose(1);
}
BENCHMARK(BM_PacketVirtual)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMicrosecond);

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/ktv-bench-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    g_Dir = dir;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nftw(g_Dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
