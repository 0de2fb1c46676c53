// ktx -P kermit against C-Kermit (Debian's ckermit), both directions, over a
// socat pty pair: a batch with every byte value, an empty file and a file of
// several long packets, with C-Kermit's streaming on and off, its window and
// packet length set both ways, and a 7-bit line with even parity; the file
// times survive in a zone other than UTC.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace ktxtest;

struct KermitCase {
    const char *label;
    bool ktxSends;
    const char *kermit;            // C-Kermit's settings, after its line is set
    std::vector<std::string> ktx;  // ktx's options
};

// Given after "set line": opening a serial line makes C-Kermit take it as
// unreliable again, and streaming needs it reliable.
const char *kStream = "set streaming on, set reliable on";
const char *kSmall = "set window 1, set receive packet-length 94, set send packet-length 94";
const char *kBig = "set window 31, set receive packet-length 9024, set send packet-length 9024";
const char *kEven = "set parity even";

const KermitCase kCases[] = {
    {"KtxSends", true, "", {}},
    {"KtxReceives", false, "", {}},
    {"KtxSendsStreaming", true, kStream, {"--streaming"}},
    {"KtxReceivesStreaming", false, kStream, {"--streaming"}},
    {"KtxSendsStopAndWaitShort", true, kSmall, {"--window", "1", "--packet-length", "94"}},
    {"KtxReceivesStopAndWaitShort", false, kSmall, {"--window", "1", "--packet-length", "94"}},
    {"KtxSendsWindow31Long", true, kBig, {"--window", "31", "--packet-length", "9024"}},
    {"KtxReceivesWindow31Long", false, kBig, {"--window", "31", "--packet-length", "9024"}},
    {"KtxSendsEvenParity", true, kEven, {"--parity", "e"}},
    {"KtxReceivesEvenParity", false, kEven, {"--parity", "e"}},
    // Only SOH, CR, XON and XOFF prefixed: every other control byte goes bare.
    {"KtxSendsMinimalPrefixing", true, kBig, {"--prefixing", "minimal"}},
    {"KtxReceivesMinimalPrefixing", false, "set prefixing minimal", {"--prefixing", "minimal"}},
    // SOH alone prefixed, CR and every other control byte bare; C-Kermit's
    // own lowest level still prefixes CR and 255.
    {"KtxSendsNoPrefixing", true, kBig, {"--prefixing", "none"}},
    {"KtxReceivesNoPrefixing", false, "set prefixing none", {"--prefixing", "none"}},
};

std::string Name(const ::testing::TestParamInfo<KermitCase> &i) { return i.param.label; }

std::string AllBytes() {
    std::string s;
    for (int t = 0; t < 4; t++)
        for (int c = 0; c < 256; c++) s += static_cast<char>(c);
    return s + std::string(300, '~') + std::string(300, '#') + std::string(200, '\0');
}

class CKermit : public ::testing::TestWithParam<KermitCase> {};

TEST_P(CKermit, BatchArrivesIdentical) {
    if (!Have("kermit")) GTEST_SKIP() << "kermit (ckermit) is not installed";
    if (!Have("socat")) GTEST_SKIP() << "socat is not installed";
    const KermitCase &c = GetParam();
    TempDir src, out, dev;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"bytes.bin", AllBytes()}, {"empty.bin", ""}, {"big.bin", RandomBytes(200 * 1024 + 7, 21)}};
    // A known file time, and both programs in a zone nine hours east of UTC:
    // the date attribute goes as local time, and must come back the same.
    const time_t mtime = 1700000000;
    const utimbuf times = {mtime, mtime};
    for (const auto &f : files) {
        WriteFile(src / f.first, f.second);
        ASSERT_EQ(utime((src / f.first).c_str(), &times), 0);
    }
    struct ZoneForChildren {
        ZoneForChildren() { setenv("TZ", "JST-9", 1); }
        ~ZoneForChildren() { unsetenv("TZ"); }
    } zone;

    pid_t socat = Spawn({"socat", "pty,raw,echo=0,link=" + (dev / "a"), "pty,raw,echo=0,link=" + (dev / "b")}, -1,
                        -1, -1);
    for (int i = 0; i < 200 && !(Exists(dev / "a") && Exists(dev / "b")); i++) usleep(10000);
    ASSERT_TRUE(Exists(dev / "a") && Exists(dev / "b")) << "socat made no ptys";

    std::string commands = "set line " + (dev / "a") + ", set speed 115200, set carrier-watch off";
    if (*c.kermit) commands += std::string(", ") + c.kermit;
    std::vector<std::string> ktx = {KtxPath(), c.ktxSends ? "send" : "recv", "-P", "kermit", "-l", dev / "b", "-q"};
    ktx.insert(ktx.end(), c.ktx.begin(), c.ktx.end());
    if (c.ktxSends) {
        commands += ", receive";
        for (const auto &f : files) ktx.push_back(src / f.first);
    } else {
        commands += ", msend";
        for (const auto &f : files) commands += " " + f.first;
        ktx.insert(ktx.end(), {"-d", out.Path()});
    }
    const std::vector<std::string> kermit = {"kermit", "-Y", "-B", "-C", commands + ", exit"};
    int errK = open((dev / "kermit.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errX = open((dev / "ktx.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The receiver first: C-Kermit's sender speaks at once.
    pid_t receiver, sender;
    if (c.ktxSends) {
        receiver = Spawn(kermit, -1, -1, errK, out.Path());
        usleep(300000);
        sender = Spawn(ktx, -1, -1, errX);
    } else {
        receiver = Spawn(ktx, -1, -1, errX);
        usleep(300000);
        sender = Spawn(kermit, -1, -1, errK, src.Path());
    }
    close(errK);
    close(errX);
    const int sent = WaitChild(sender, 60000);
    const int received = WaitChild(receiver, 20000);
    kill(socat, SIGTERM);
    WaitChild(socat, 5000);
    const std::string why = "\nkermit: " + ReadFile(dev / "kermit.err") + "\nktx: " + ReadFile(dev / "ktx.err");
    ASSERT_EQ(sent, 0) << why;
    ASSERT_EQ(received, 0) << why;
    for (const auto &f : files) {
        ASSERT_TRUE(Exists(out / f.first)) << f.first << why;
        EXPECT_TRUE(ReadFile(out / f.first) == f.second) << f.first << why;
        struct stat st;
        ASSERT_EQ(stat((out / f.first).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, mtime) << f.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Ktx, CKermit, ::testing::ValuesIn(kCases), Name);

}  // namespace
