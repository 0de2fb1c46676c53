// ktx -P kermit against C-Kermit (Debian's ckermit), both directions, over a
// socat pty pair: a batch with every byte value, an empty file and a file of
// several long packets, with C-Kermit's streaming on and off, its window and
// packet length set both ways, and a 7-bit line with even parity.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace ktxtest;

struct KermitCase {
    const char *label;
    bool ktxSends;
    std::vector<std::string> kermit;  // C-Kermit's options before -i
    std::vector<std::string> ktx;     // ktx's options
};

const std::vector<std::string> kStream = {"-C", "set streaming on, set reliable on"};
const std::vector<std::string> kSmall = {"-C", "set window 1, set receive packet-length 94, set send packet-length 94"};
const std::vector<std::string> kBig = {"-C", "set window 31, set receive packet-length 9024, set send packet-length 9024"};

const KermitCase kCases[] = {
    {"KtxSends", true, {}, {}},
    {"KtxReceives", false, {}, {}},
    {"KtxSendsStreaming", true, kStream, {"--streaming"}},
    {"KtxReceivesStreaming", false, kStream, {"--streaming"}},
    {"KtxSendsStopAndWaitShort", true, kSmall, {"--window", "1", "--packet-length", "94"}},
    {"KtxReceivesStopAndWaitShort", false, kSmall, {"--window", "1", "--packet-length", "94"}},
    {"KtxSendsWindow31Long", true, kBig, {"--window", "31", "--packet-length", "9024"}},
    {"KtxReceivesWindow31Long", false, kBig, {"--window", "31", "--packet-length", "9024"}},
    {"KtxSendsEvenParity", true, {"-p", "e"}, {"--parity", "e"}},
    {"KtxReceivesEvenParity", false, {"-p", "e"}, {"--parity", "e"}},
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
    for (const auto &f : files) WriteFile(src / f.first, f.second);

    pid_t socat = Spawn({"socat", "pty,raw,echo=0,link=" + (dev / "a"), "pty,raw,echo=0,link=" + (dev / "b")}, -1,
                        -1, -1);
    for (int i = 0; i < 200 && !(Exists(dev / "a") && Exists(dev / "b")); i++) usleep(10000);
    ASSERT_TRUE(Exists(dev / "a") && Exists(dev / "b")) << "socat made no ptys";

    std::vector<std::string> kermit = {"kermit", "-l", dev / "a", "-b", "115200"};
    kermit.insert(kermit.end(), c.kermit.begin(), c.kermit.end());
    kermit.push_back("-i");
    std::vector<std::string> ktx = {KtxPath(), c.ktxSends ? "send" : "recv", "-P", "kermit", "-l", dev / "b", "-q"};
    ktx.insert(ktx.end(), c.ktx.begin(), c.ktx.end());
    if (c.ktxSends) {
        kermit.insert(kermit.end(), {"-r", "-q"});
        for (const auto &f : files) ktx.push_back(src / f.first);
    } else {
        kermit.push_back("-s");
        for (const auto &f : files) kermit.push_back(f.first);
        kermit.push_back("-q");
        ktx.insert(ktx.end(), {"-d", out.Path()});
    }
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
    }
}

INSTANTIATE_TEST_SUITE_P(Ktx, CKermit, ::testing::ValuesIn(kCases), Name);

}  // namespace
