// ktx against lrzsz through a noisy line of its own (ktx_noisy_relay): bytes are
// damaged, never lost or added, at 1 in 10^4 in both directions, and each run
// must still end with both sides' success and every file identical. lrzsz waits
// about a second of quiet before each NAK, so these runs take seconds each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

using namespace ktxtest;

namespace {

// A command for /bin/sh -c, with every word quoted.
std::string Shell(const std::vector<std::string> &words, const std::string &cwd = "") {
    std::string s = cwd.empty() ? "exec" : "cd '" + cwd + "' && exec";
    for (const std::string &w : words) s += " '" + w + "'";
    return s;
}

struct RelayOutcome {
    int A = -1, B = -1;
    double Seconds = 0;
    long Damaged[2] = {0, 0};
    std::string Err;
};

RelayOutcome RunRelayed(uint64_t seed, int ppm, const std::string &a, const std::string &b) {
    TempDir logs;
    int out[2];
    if (pipe(out) != 0) return {};
    int err = open((logs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = Spawn({KTX_RELAY, std::to_string(seed), std::to_string(ppm), a, b, "80"}, -1, out[1], err);
    close(out[1]);
    close(err);
    std::string line = ReadFor(out[0], 200, 90000);
    close(out[0]);
    WaitChild(pid, 5000);
    RelayOutcome o;
    sscanf(line.c_str(), "A=%d B=%d seconds=%lf damaged=%ld,%ld", &o.A, &o.B, &o.Seconds, &o.Damaged[0],
           &o.Damaged[1]);
    o.Err = ReadFile(logs / "err");
    return o;
}

struct NoisyCase {
    const char *Label;
    bool KtxSends;
    const char *KtxProtocol;
    std::vector<std::string> Peer;  // the lrzsz command; file names are added
    bool Batch;
    uint64_t Seed;
};

void PrintTo(const NoisyCase &c, std::ostream *os) { *os << c.Label << c.Seed; }

std::vector<NoisyCase> Cases() {
    const NoisyCase pairs[] = {
        {"SxToKtxXmodemCrc", false, "xmodem-crc", {"sx", "-q"}, false, 0},
        {"Sx1kToKtxXmodem1k", false, "xmodem-1k", {"sx", "-q", "-k"}, false, 0},
        {"SbToKtxYmodem", false, "ymodem", {"sb", "-q", "-k"}, true, 0},
        {"KtxToRxCrc", true, "xmodem", {"rx", "-q", "-c"}, false, 0},
        {"Ktx1kToRxCrc", true, "xmodem-1k", {"rx", "-q", "-c"}, false, 0},
        {"KtxYmodemToRb", true, "ymodem", {"rb", "-q", "-y"}, true, 0},
    };
    std::vector<NoisyCase> all;
    for (const NoisyCase &p : pairs)
        for (uint64_t seed : {11, 12, 13}) {
            NoisyCase c = p;
            c.Seed = seed;
            all.push_back(c);
        }
    return all;
}

class NoisyLrzsz : public ::testing::TestWithParam<NoisyCase> {};

TEST_P(NoisyLrzsz, FilesArriveIdenticalAndBothEndsSucceed) {
    const NoisyCase &c = GetParam();
    if (!Have(c.Peer[0])) GTEST_SKIP() << c.Peer[0] << " (lrzsz) is not installed";
    TempDir src, out;
    std::vector<std::pair<std::string, std::string>> files = {{"a.bin", RandomBytes(32768, 40 + c.Seed)}};
    if (c.Batch) files.push_back({"b.bin", RandomBytes(9000, 50 + c.Seed)});
    for (const auto &f : files) WriteFile(src / f.first, f.second);

    std::vector<std::string> names;
    for (const auto &f : files) names.push_back(f.first);
    PeerCommands cmd = LrzszCommands(c.KtxSends, c.KtxProtocol, {"-q"}, c.Peer, names, c.Batch, src, out);
    const std::vector<std::string> &ktx = cmd.Ktx, &peer = cmd.Peer;
    std::string peerDir = c.KtxSends ? out.Path() : src.Path();
    // The sender first, as lrzsz's receivers ask for the start only rarely.
    const std::string k = Shell(ktx), p = Shell(peer, peerDir);
    RelayOutcome o = c.KtxSends ? RunRelayed(c.Seed, 100, k, p) : RunRelayed(c.Seed, 100, p, k);
    const int ktxStatus = c.KtxSends ? o.A : o.B, peerStatus = c.KtxSends ? o.B : o.A;
    printf("[ noisy ] %s seed %llu: %.1f s, %ld and %ld bytes damaged\n", c.Label,
           static_cast<unsigned long long>(c.Seed), o.Seconds, o.Damaged[0], o.Damaged[1]);
    EXPECT_EQ(ktxStatus, 0) << o.Err;
    EXPECT_EQ(peerStatus, 0) << o.Err;
    for (const auto &f : files) {
        ASSERT_TRUE(Exists(out / f.first)) << f.first << "\n" << o.Err;
        EXPECT_TRUE(ReadFile(out / f.first) == (c.Batch ? f.second : Padded(f.second))) << f.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Ktx, NoisyLrzsz, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<NoisyCase> &i) {
                             return std::string(i.param.Label) + "Seed" + std::to_string(i.param.Seed);
                         });

}  // namespace
