// ktx loop: sender and receiver in one process over the virtual null-modem. The
// tests check the copies themselves (with -d) rather than trust loop's own check,
// and that loop's check and table tell the truth.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

using namespace ktxtest;

namespace {

// Sizes around the packet sizes, where fill and the 1024/128 switch happen.
const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 2200};

struct LoopCase {
    const char *Protocol;
    bool Single;  // one file per transfer, kept with its fill
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.Protocol; }


class LoopEveryProtocol : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopEveryProtocol, CopiesEveryFileByteForByte) {
    const LoopCase &c = GetParam();
    TempDir src, out;
    std::vector<std::string> args = {"loop", "-P", c.Protocol, "--baud", "0", "-d", out.Path()};
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; i++) {
        std::string name = "f" + std::to_string(kSizes[i]) + ".bin";
        WriteFile(src / name, RandomBytes(kSizes[i], static_cast<uint32_t>(i + 1)));
        args.push_back(src / name);
    }
    Outcome o = RunKtx(args, 30000);
    ASSERT_EQ(o.Status, 0) << o.Err << o.Out;
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; i++) {
        std::string name = "f" + std::to_string(kSizes[i]) + ".bin";
        std::string sent = ReadFile(src / name);
        ASSERT_TRUE(Exists(out / name)) << name;
        EXPECT_EQ(ReadFile(out / name), c.Single ? Padded(sent) : sent) << name;
        EXPECT_NE(o.Out.find(name), std::string::npos) << o.Out;
    }
    std::string count = std::to_string(sizeof kSizes / sizeof kSizes[0]);
    EXPECT_NE(o.Out.find(count + " of " + count + " ok"), std::string::npos) << o.Out;
    EXPECT_NE(o.Out.find(std::string("ktx loop: ") + c.Protocol + ","), std::string::npos) << o.Out;
}

INSTANTIATE_TEST_SUITE_P(Ktx, LoopEveryProtocol,
                         ::testing::Values(LoopCase{"xmodem", true}, LoopCase{"xmodem-crc", true},
                                           LoopCase{"xmodem-1k", true}, LoopCase{"ymodem", false},
                                           LoopCase{"ymodem-g", false}, LoopCase{"zmodem", false},
                                           LoopCase{"kermit", false}),
                         [](const ::testing::TestParamInfo<LoopCase> &i) {
                             std::string n = i.param.Protocol;
                             for (char &ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// The efficiency column of a row of the table: the total's ("... 91.4%  3 of 3
// ok") or a file's ("  name  bytes  time  rate  97.0%  ok").
double RowEfficiency(const std::string &table, const std::string &row) {
    size_t at = table.find("  " + row + " ");
    if (at == std::string::npos) return -1;
    size_t pct = table.find('%', at);
    if (pct == std::string::npos) return -1;
    size_t begin = table.rfind(' ', pct);
    return std::atof(table.substr(begin + 1, pct - begin - 1).c_str());
}

double TotalEfficiency(const std::string &table) { return RowEfficiency(table, "total"); }

TEST(Loop, PacedLineTakesTheTimeItsBaudRateNeedsAndSaysSo) {
    TempDir src;
    const size_t size = 16384;
    WriteFile(src / "paced.bin", RandomBytes(size, 7));
    const uint64_t start = NowMs();
    Outcome o = RunKtx({"loop", "-P", "xmodem-1k", "--baud", "115200", src / "paced.bin"}, 30000);
    const uint64_t took = NowMs() - start;
    ASSERT_EQ(o.Status, 0) << o.Err << o.Out;
    // 11520 bytes a second at most, so 16 KiB cannot take under 1.4 s ...
    EXPECT_GE(took, size * 1000 / 11520) << o.Out;
    // ... and the column is measured against that line time. The figure is of
    // wall time, which a sanitizer build under a parallel ctest stretches (57%
    // seen where an idle machine gives 85%), so the floor only catches a loop
    // that leaves the line idle most of the time; bench/ holds the real figure.
    double eff = TotalEfficiency(o.Out);
    EXPECT_GT(eff, 30.0) << o.Out;
    EXPECT_LE(eff, 100.0) << o.Out;
    EXPECT_NE(o.Out.find("115200 baud (simulated)"), std::string::npos) << o.Out;
}

// A file's time runs from its first data on the line: a receiver that starts its
// clock at the first data packet it has read leaves that packet's line time out,
// and a small file then reads above 100% of the line (a Kermit window's first
// packet did). Wall time only lengthens under load, so the bound cannot flake.
TEST(Loop, SmallFileNeverBeatsTheLine) {
    TempDir src;
    WriteFile(src / "small.bin", RandomBytes(3000, 11));
    for (const char *protocol : {"kermit", "zmodem", "ymodem", "xmodem-1k"}) {
        Outcome o = RunKtx({"loop", "-P", protocol, "--baud", "115200", src / "small.bin"}, 30000);
        ASSERT_EQ(o.Status, 0) << protocol << o.Err << o.Out;
        double eff = RowEfficiency(o.Out, "small.bin");
        EXPECT_GT(eff, 0.0) << protocol << o.Out;
        EXPECT_LE(eff, 100.0) << protocol << o.Out;
    }
}

TEST(Loop, TemporaryDirectoryIsRemovedAndSourcesUntouched) {
    TempDir src, tmp;
    std::string bytes = RandomBytes(3000, 3);
    WriteFile(src / "a.bin", bytes);
    Outcome o = RunKtx({"loop", "-b", "0", "-q", src / "a.bin"}, 20000, "", {{"TMPDIR", tmp.Path()}});
    ASSERT_EQ(o.Status, 0) << o.Err;
    EXPECT_EQ(o.Out, "");  // -q: no table
    EXPECT_EQ(o.Err, "");
    EXPECT_EQ(ReadFile(src / "a.bin"), bytes);
    EXPECT_TRUE(ListDir(tmp.Path()).empty()) << "left behind: " << ListDir(tmp.Path())[0];
}

// Faults that the protocol cannot hide must fail the run: YMODEM-G has no resend,
// so a corrupted byte ends it. The exit status, the failure line and the table
// must all say so.
TEST(Loop, UnrecoverableLineFaultFailsWithReason) {
    TempDir src;
    WriteFile(src / "big.bin", RandomBytes(60000, 5));
    Outcome o = RunKtx({"loop", "-P", "ymodem-g", "-b", "0", "--noise", "2000", "--timeunit", "100", src / "big.bin"},
                       30000);
    EXPECT_EQ(o.Status, 1) << o.Err << o.Out;
    EXPECT_NE(o.Err.find("receiver failed: "), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find(") while "), std::string::npos) << "no state in words:\n" << o.Err;
    EXPECT_NE(o.Out.find("0 of 1 ok"), std::string::npos) << o.Out;
}

// With acknowledgements a corrupted data byte costs a NAK and a resend, not the file.
TEST(Loop, RecoverableNoiseIsRepairedByResends) {
    TempDir src, out;
    WriteFile(src / "n.bin", RandomBytes(20000, 9));
    Outcome o = RunKtx({"loop", "-P", "xmodem-1k", "-b", "0", "--noise", "300", "--seed", "4", "--timeunit", "100",
                        "-d", out.Path(), src / "n.bin"},
                       30000);
    ASSERT_EQ(o.Status, 0) << o.Err << o.Out;
    EXPECT_EQ(ReadFile(out / "n.bin"), Padded(ReadFile(src / "n.bin")));
    EXPECT_NE(o.Out.find(" NAK"), std::string::npos) << "no resend happened; the test proves nothing\n" << o.Out;
}

// -v shows the library's lines (both ports: COM1 sends, COM2 receives), -vv its
// per-packet detail, and --log keeps them in a file.
TEST(Loop, VerboseAndLogShowTheLibrarysMessages) {
    TempDir src;
    WriteFile(src / "v.bin", RandomBytes(2000, 13));
    Outcome quiet = RunKtx({"loop", "-b", "0", src / "v.bin"});
    ASSERT_EQ(quiet.Status, 0) << quiet.Err;
    EXPECT_EQ(quiet.Err.find("COM1"), std::string::npos) << "library lines shown without -v:\n" << quiet.Err;

    Outcome o = RunKtx({"loop", "-b", "0", "-vv", "--log", src / "ktx.log", src / "v.bin"});
    ASSERT_EQ(o.Status, 0) << o.Err;
    EXPECT_NE(o.Err.find("KTV 4.0.1 (1)"), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("COM1"), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("COM2"), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("[SOH]"), std::string::npos) << "no per-packet detail at -vv:\n" << o.Err;
    std::string log = ReadFile(src / "ktx.log");
    EXPECT_NE(log.find("COM2"), std::string::npos) << log;
    EXPECT_NE(log.find("EOT"), std::string::npos) << log;
}

// The library names a batch file by what follows the last '/', '\' or ':', cut to
// 64 characters: loop says so and checks the copy under that name.
TEST(Loop, BatchNamesFollowTheLibrarysRule) {
    TempDir src, out;
    std::string longName = std::string(70, 'L') + ".bin";
    WriteFile(src / "disk:c.bin", "colon");
    WriteFile(src / longName, "long");
    Outcome o = RunKtx({"loop", "-b", "0", "-d", out.Path(), src / "disk:c.bin", src / longName});
    ASSERT_EQ(o.Status, 0) << o.Err << o.Out;
    EXPECT_EQ(ReadFile(out / "c.bin"), "colon");
    EXPECT_EQ(ReadFile(out / std::string(64, 'L')), "long");
    EXPECT_NE(o.Err.find("note: disk:c.bin goes as 'c.bin'"), std::string::npos) << o.Err;
}

// A ZMODEM sender whose last ZFIN answer was lost sends ZFIN again, 2 units
// apart, 4 times, after the receiver has ended: loop waits for that close
// instead of stopping the sender and failing a run whose files all arrived.
// These seeds lose that answer on this line.
TEST(Loop, ZmodemSenderIsGivenItsCloseAfterTheReceiverEnded) {
    TempDir src;
    WriteFile(src / "a.bin", RandomBytes(30000, 41));
    WriteFile(src / "b.bin", RandomBytes(5000, 42));
    for (const char *seed : {"64", "86"}) {
        Outcome o = RunKtx({"loop", "-q", "-P", "zmodem", "-b", "0", "--noise", "1000", "--drop", "200", "--timeunit",
                            "400", "--seed", seed, src / "a.bin", src / "b.bin"},
                           30000);
        EXPECT_EQ(o.Status, 0) << "seed " << seed << "\n" << o.Err;
        EXPECT_EQ(o.Err.find("did not finish"), std::string::npos) << "seed " << seed << "\n" << o.Err;
    }
}

TEST(Loop, MissingFileIsReported) {
    TempDir src;
    Outcome o = RunKtx({"loop", "-b", "0", src / "absent.bin"});
    EXPECT_EQ(o.Status, 2);
    EXPECT_NE(o.Err.find("cannot open " + (src / "absent.bin") + ": No such file or directory"), std::string::npos)
        << o.Err;
}

}  // namespace
