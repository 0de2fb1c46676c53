// ktx against the peer users already have: Debian's lrzsz (sx, rx, sb, rb), in
// every mode both speak, over a pair of pipes (lrzsz loses bytes on ptys).
#include <gtest/gtest.h>

#include "support.h"

using namespace ktxtest;

namespace {

struct LrzszCase {
    const char *Label;
    bool KtxSends;
    const char *KtxProtocol;
    std::vector<std::string> Peer;  // the lrzsz command; file names are added
    bool Batch;                     // two files, cut to their sizes; else one, with fill
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LrzszCase &c, std::ostream *os) { *os << c.Label; }


const LrzszCase kCases[] = {
    {"KtxXmodemToRx", true, "xmodem", {"rx", "-q"}, false},
    {"KtxXmodemToRxCrc", true, "xmodem", {"rx", "-q", "-c"}, false},
    {"KtxXmodem1kToRxCrc", true, "xmodem-1k", {"rx", "-q", "-c"}, false},
    {"KtxYmodemToRb", true, "ymodem", {"rb", "-q", "-y"}, true},
    {"SxToKtxXmodem", false, "xmodem", {"sx", "-q"}, false},
    {"SxToKtxXmodemCrc", false, "xmodem-crc", {"sx", "-q"}, false},
    {"Sx1kToKtxXmodem1k", false, "xmodem-1k", {"sx", "-q", "-k"}, false},
    {"SbToKtxYmodem", false, "ymodem", {"sb", "-q"}, true},
    {"SbToKtxYmodemG", false, "ymodem-g", {"sb", "-q"}, true},
    {"KtxZmodemToRz", true, "zmodem", {"rz", "-q", "-y"}, true},
    {"SzToKtxZmodem", false, "zmodem", {"sz", "-q"}, true},
};

class Lrzsz : public ::testing::TestWithParam<LrzszCase> {};

TEST_P(Lrzsz, FilesArriveWholeAndBothEndsSucceed) {
    const LrzszCase &c = GetParam();
    if (!Have(c.Peer[0])) GTEST_SKIP() << c.Peer[0] << " (lrzsz) is not installed";
    TempDir src, out;
    std::vector<std::pair<std::string, std::string>> files = {{"a.bin", RandomBytes(5000, 21)}};
    if (c.Batch) files.push_back({"b.bin", RandomBytes(2000, 22)});
    for (const auto &f : files) WriteFile(src / f.first, f.second);

    std::vector<std::string> names;
    for (const auto &f : files) names.push_back(f.first);
    PeerCommands cmd = LrzszCommands(c.KtxSends, c.KtxProtocol, {}, c.Peer, names, c.Batch, src, out);
    const std::vector<std::string> &ktx = cmd.Ktx, &peer = cmd.Peer;
    // The sender starts first, as lrzsz's receivers ask for the start only rarely.
    PairOutcome o = c.KtxSends ? RunPair(ktx, "", peer, out.Path(), 40000) : RunPair(peer, src.Path(), ktx, "", 40000);
    int ktxStatus = c.KtxSends ? o.StatusA : o.StatusB;
    int peerStatus = c.KtxSends ? o.StatusB : o.StatusA;
    const std::string &ktxErr = c.KtxSends ? o.ErrA : o.ErrB;
    const std::string &peerErr = c.KtxSends ? o.ErrB : o.ErrA;
    ASSERT_EQ(ktxStatus, 0) << "ktx:\n" << ktxErr << "\n" << c.Peer[0] << ":\n" << peerErr;
    ASSERT_EQ(peerStatus, 0) << "ktx:\n" << ktxErr << "\n" << c.Peer[0] << ":\n" << peerErr;
    for (const auto &f : files) {
        ASSERT_TRUE(Exists(out / f.first)) << f.first;
        EXPECT_EQ(ReadFile(out / f.first), c.Batch ? f.second : Padded(f.second)) << f.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Ktx, Lrzsz, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LrzszCase> &i) { return std::string(i.param.Label); });

// rz without -y refuses a file it already has (ZSKIP): that file stays as it
// was, ktx says so and goes on with the next, and both ends succeed.
TEST(LrzszZmodem, AFileRzRefusesIsSkippedAndTheBatchGoesOn) {
    if (!Have("rz")) GTEST_SKIP() << "rz (lrzsz) is not installed";
    TempDir src, out;
    const std::string a = RandomBytes(3000, 31), b = RandomBytes(5000, 32);
    WriteFile(src / "a.bin", a);
    WriteFile(src / "b.bin", b);
    WriteFile(out / "a.bin", "kept");
    PairOutcome o = RunPair({KtxPath(), "send", "-l", "-", "-P", "zmodem", src / "a.bin", src / "b.bin"}, "",
                            {"rz"}, out.Path(), 40000);
    ASSERT_EQ(o.StatusA, 0) << o.ErrA << "\nrz:\n" << o.ErrB;
    ASSERT_EQ(o.StatusB, 0) << o.ErrA << "\nrz:\n" << o.ErrB;
    // Said at the default level, with the library's reason.
    EXPECT_NE(o.ErrA.find("ktx: skipped a.bin (skipped by the receiver)\n"), std::string::npos) << o.ErrA;
    EXPECT_NE(o.ErrA.find("ktx: sent b.bin: 5000 bytes in "), std::string::npos) << o.ErrA;
    EXPECT_EQ(o.ErrA.find("held no files"), std::string::npos) << o.ErrA;
    EXPECT_EQ(ReadFile(out / "a.bin"), "kept");
    EXPECT_EQ(ReadFile(out / "b.bin"), b);
}

// ktx receiving a file whose name exists: kept (skipped, sz is told and goes
// on) unless -y asks to replace it.
TEST(LrzszZmodem, AnExistingFileIsKeptUnlessOverwrite) {
    if (!Have("sz")) GTEST_SKIP() << "sz (lrzsz) is not installed";
    const struct {
        std::vector<std::string> Options;
        bool Replaced;
    } cases[] = {{{}, false}, {{"-y"}, true}, {{"--overwrite"}, true}};
    for (const auto &c : cases) {
        TempDir src, out;
        const std::string a = RandomBytes(3000, 33), b = RandomBytes(2000, 34);
        WriteFile(src / "a.bin", a);
        WriteFile(src / "b.bin", b);
        WriteFile(out / "a.bin", "kept");
        PeerCommands cmd = LrzszCommands(false, "zmodem", c.Options, {"sz", "-q"}, {"a.bin", "b.bin"}, true, src, out);
        PairOutcome o = RunPair(cmd.Peer, src.Path(), cmd.Ktx, "", 40000);
        const std::string label = c.Replaced ? c.Options[0] : "(default)";
        ASSERT_EQ(o.StatusB, 0) << label << "\n" << o.ErrB << "\nsz:\n" << o.ErrA;
        ASSERT_EQ(o.StatusA, 0) << label << "\n" << o.ErrB << "\nsz:\n" << o.ErrA;
        EXPECT_TRUE(ReadFile(out / "a.bin") == (c.Replaced ? a : "kept")) << label;
        EXPECT_EQ(ReadFile(out / "b.bin"), b) << label;
        EXPECT_EQ(o.ErrB.find("ktx: skipped a.bin (exists already)\n") != std::string::npos, !c.Replaced)
            << label << "\n" << o.ErrB;
    }
}

}  // namespace
