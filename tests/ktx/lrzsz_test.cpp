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
// was, ktx says so and goes on with the next.
TEST(LrzszZmodem, AFileRzRefusesIsSkippedAndTheBatchGoesOn) {
    if (!Have("rz")) GTEST_SKIP() << "rz (lrzsz) is not installed";
    TempDir src, out;
    const std::string a = RandomBytes(3000, 31), b = RandomBytes(5000, 32);
    WriteFile(src / "a.bin", a);
    WriteFile(src / "b.bin", b);
    WriteFile(out / "a.bin", "kept");
    PairOutcome o = RunPair({KtxPath(), "send", "-l", "-", "-P", "zmodem", src / "a.bin", src / "b.bin"}, "",
                            {"rz"}, out.Path(), 40000);
    // A file skipped is a file not sent: ktx fails, naming it; rz has done all it was to.
    ASSERT_EQ(o.StatusA, 1) << o.ErrA << "\nrz:\n" << o.ErrB;
    ASSERT_EQ(o.StatusB, 0) << o.ErrA << "\nrz:\n" << o.ErrB;
    // Said at the default level, with the library's reason.
    EXPECT_NE(o.ErrA.find("ktx: skipped a.bin (skipped by the receiver)\n"), std::string::npos) << o.ErrA;
    EXPECT_NE(o.ErrA.find("ktx: 1 file of 2 not sent: a.bin (skipped by the receiver)\n"), std::string::npos)
        << o.ErrA;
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

// A ZMODEM file the receiver holds the first 7000 bytes of (or 7000 other
// bytes), sent again: continued where either end asks for it (--resume, or
// lrzsz's -r) and the sender confirms the part; otherwise the part is kept
// and the file skipped, which fails the sender. Never replaced: no -y anywhere.
struct ResumeCase {
    const char *Label;
    std::vector<std::string> Sender;    // after "ktx send -l - -P zmodem", or an sz command
    std::vector<std::string> Receiver;  // after "ktx recv -l - -P zmodem -d OUT", or an rz command
    bool SenderIsKtx, ReceiverIsKtx;
    bool PartIsTheStart;
    bool Continued;
    const char *ReceiverSays;  // a fragment of ktx's receiving end, or ""
};

void PrintTo(const ResumeCase &c, std::ostream *os) { *os << c.Label; }

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, APartIsContinuedOnlyWhenAskedAndConfirmed) {
    const ResumeCase &c = GetParam();
    if (!c.SenderIsKtx && !Have(c.Sender[0])) GTEST_SKIP() << c.Sender[0] << " (lrzsz) is not installed";
    if (!c.ReceiverIsKtx && !Have(c.Receiver[0])) GTEST_SKIP() << c.Receiver[0] << " (lrzsz) is not installed";
    TempDir src, out;
    const std::string whole = RandomBytes(20000, 51);
    const std::string part = c.PartIsTheStart ? whole.substr(0, 7000) : RandomBytes(7000, 52);
    WriteFile(src / "a.bin", whole);
    WriteFile(out / "a.bin", part);
    std::vector<std::string> sender = c.Sender, receiver = c.Receiver;
    if (c.SenderIsKtx) {
        sender.insert(sender.begin(), {KtxPath(), "send", "-l", "-", "-P", "zmodem"});
        sender.push_back(src / "a.bin");
    }
    if (c.ReceiverIsKtx) receiver.insert(receiver.begin(), {KtxPath(), "recv", "-l", "-", "-P", "zmodem", "-d", out.Path()});
    PairOutcome o = RunPair(sender, src.Path(), receiver, out.Path(), 40000);
    const std::string both = "sender:\n" + o.ErrA + "\nreceiver:\n" + o.ErrB;
    EXPECT_EQ(ReadFile(out / "a.bin") == whole, c.Continued) << both;
    if (!c.Continued) {
        EXPECT_EQ(ReadFile(out / "a.bin"), part) << both;
    }
    EXPECT_EQ(ListDir(out.Path()).size(), 1u) << both;
    EXPECT_EQ(o.StatusB, 0) << both;
    if (c.SenderIsKtx) {
        EXPECT_EQ(o.StatusA, c.Continued ? 0 : 1) << both;
        if (!c.Continued) {
            EXPECT_NE(o.ErrA.find("ktx: 1 file of 1 not sent: a.bin (skipped by the receiver)\n"), std::string::npos)
                << both;
        }
    } else {
        EXPECT_EQ(o.StatusA, 0) << both;
    }
    EXPECT_NE(o.ErrB.find(c.ReceiverSays), std::string::npos) << both;
}

const ResumeCase kResumeCases[] = {
    {"KtxToKtxResuming", {}, {"--resume"}, true, true, true, true, "ktx: received a.bin: 13000 bytes in "},
    {"KtxAsksKtxToResume", {"--resume"}, {}, true, true, true, true, "ktx: received a.bin: 13000 bytes in "},
    {"KtxToKtxNotAsked", {}, {}, true, true, true, false, "ktx: skipped a.bin (exists already)\n"},
    {"KtxToKtxPartNotTheStart", {}, {"--resume"}, true, true, false, false,
     "ktx: skipped a.bin (the file here is not the start of the one offered)\n"},
    {"SzAsksKtxToResume", {"sz", "-q", "-r", "a.bin"}, {}, false, true, true, true,
     "ktx: received a.bin: 13000 bytes in "},
    {"KtxAsksRzToResume", {"--resume"}, {"rz", "-q"}, true, false, true, true, ""},
    {"RzResumesFromKtx", {}, {"rz", "-q", "-r"}, true, false, true, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Ktx, Resume, ::testing::ValuesIn(kResumeCases),
                         [](const ::testing::TestParamInfo<ResumeCase> &i) { return std::string(i.param.Label); });

}  // namespace
