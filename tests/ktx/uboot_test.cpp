// ktx sending to U-Boot's serial download commands (Debian's u-boot-qemu in
// qemu-system-arm's "virt" machine): loadb (Kermit), loadx (XMODEM) and loady
// (YMODEM). The test types at U-Boot's prompt on the emulated UART's pty, stops
// reading while ktx has the line, and afterwards asks U-Boot for the CRC-32 of
// what it stored, held against the files' own.
//
// Measured of loadb here: it never speaks first and has no timeout of its own;
// it answers the S packet with long packets, no window, no attributes, the
// 1-byte check and no 8th-bit or repeat prefixing; it NAKs a packet holding a
// bare byte below 0x20 and ends on a bare ^C (so --prefixing minimal fails
// there); it stores a batch as one joined file and takes an empty one as an
// abort. Its Send-Init asks for a 1 s timeout. loady takes one file of a
// batch (it ACKs the second header and ends) and sends its 'C' after the
// header about 4.25 s late; loady and loadx answer a damaged block with 'C'.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace ktxtest;

const char *const kUboot = "/usr/lib/u-boot/qemu_arm/u-boot.bin";
// Where U-Boot stores what it receives: RAM above its load address (the
// machine's RAM is 0x40000000 to 0x48000000, U-Boot lives near the top).
const char *const kAddr = "0x41000000";
constexpr size_t kCleared = 0x40000;  // bytes zeroed at kAddr before each row

uint32_t Crc32(const std::string &bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

std::string Content(const std::string &name) {
    if (name == "big") return RandomBytes(150 * 1024 + 7, 31);  // many long packets
    if (name == "small") return "boot\n";
    if (name == "empty") return "";
    std::string s;  // every byte value, and runs of a few
    for (int t = 0; t < 4; t++)
        for (int c = 0; c < 256; c++) s += static_cast<char>(c);
    return s + std::string(300, '\0') + std::string(200, '\x03') + std::string(100, '\xff');
}

struct UbootCase {
    const char *label;
    const char *command;            // typed at the prompt before ktx starts ("" for none)
    std::vector<std::string> ktx;   // ktx's protocol and options
    std::vector<std::string> files; // named for Content()
    const char *failure;            // nullptr: U-Boot stores the files joined; else what ktx says
    bool aborted;                   // U-Boot takes the download as aborted (ktx cannot tell)
};

const char *kMinimalFails =
    "ktx: transfer failed: Retry limit exceeded (-311) while sending the file's data packets (D), file big.bin; "
    "with --prefixing minimal: a receiver that refuses bare control characters (U-Boot's loadb) needs "
    "--prefixing all\n";
const char *kNoLoadb =
    "ktx: transfer failed: Expected ACK of the Send-Init packet (S) not received (-304) while waiting for the "
    "receiver to start\n";

const UbootCase kCases[] = {
    {"KermitLongPackets", "loadb", {"-P", "kermit"}, {"big"}, nullptr, false},
    {"KermitEveryByte", "loadb", {"-P", "kermit"}, {"bytes"}, nullptr, false},
    {"KermitSmallFile", "loadb", {"-P", "kermit"}, {"small"}, nullptr, false},
    {"KermitBatchJoined", "loadb", {"-P", "kermit"}, {"bytes", "small", "big"}, nullptr, false},
    {"KermitShortPackets", "loadb", {"-P", "kermit", "--packet-length", "94"}, {"big"}, nullptr, false},
    {"KermitWindow1", "loadb", {"-P", "kermit", "--window", "1"}, {"big"}, nullptr, false},
    // loadb offers no streaming: ktx waits for each ACK.
    {"KermitStreamingOffered", "loadb", {"-P", "kermit", "--streaming"}, {"big"}, nullptr, false},
    {"KermitEmptyFile", "loadb", {"-P", "kermit"}, {"empty"}, nullptr, true},
    // A bare control character is NAKed, and a bare ^C ends loadb: the rest
    // goes to the prompt. Short waits and few tries keep the row quick.
    {"KermitMinimalPrefixingFails",
     "loadb",
     {"-P", "kermit", "--prefixing", "minimal", "--retries", "3", "--timeunit", "200"},
     {"big"},
     kMinimalFails,
     false},
    // loadb not typed: the S packets go to the prompt, which echoes them.
    {"KermitWithoutLoadb",
     "",
     {"-P", "kermit", "--start-timeout", "2", "--timeunit", "200"},
     {"small"},
     kNoLoadb,
     false},
    // The parity bit on the mark (SOH): loadb sees no packet and says nothing.
    {"KermitParityUnanswered",
     "loadb",
     {"-P", "kermit", "--parity", "e", "--start-timeout", "2", "--timeunit", "200"},
     {"small"},
     kNoLoadb,
     false},
    {"Xmodem", "loadx", {"-P", "xmodem"}, {"big"}, nullptr, false},
    {"Xmodem1k", "loadx", {"-P", "xmodem-1k"}, {"big"}, nullptr, false},
    {"Ymodem", "loady", {"-P", "ymodem"}, {"big"}, nullptr, false},
};

std::string Name(const ::testing::TestParamInfo<UbootCase> &i) { return i.param.label; }
// The row's label where the test's name is printed (ctest lists it).
void PrintTo(const UbootCase &c, std::ostream *os) { *os << c.label; }

// Reads fd a byte at a time until `marker` has come (so that nothing after it
// is taken from the line), or timeoutMs passed. Answers what came.
std::string ReadUntil(int fd, const std::string &marker, int timeoutMs) {
    std::string got;
    const uint64_t until = NowMs() + static_cast<uint64_t>(timeoutMs);
    while (NowMs() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        got += c;
        if (got.size() >= marker.size() && got.compare(got.size() - marker.size(), marker.size(), marker) == 0)
            break;
    }
    return got;
}

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One U-Boot in qemu for the whole program; each row finds it at its prompt.
// The test keeps the pty open throughout, so that qemu never sees the line
// hang up while ktx opens and closes it.
class Uboot : public ::testing::TestWithParam<UbootCase> {
  public:
    static void SetUpTestSuite() {
        if (!Have("qemu-system-arm"))
            skip_ = "qemu-system-arm is not installed";
        else if (!Exists(kUboot))
            skip_ = std::string(kUboot) + " is missing (u-boot-qemu is not installed)";
        else
            Boot();
    }
    static void TearDownTestSuite() {
        Halt();
        delete dir_;
        dir_ = nullptr;
    }

  protected:
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        if (!AtPrompt()) Boot();
        ASSERT_TRUE(AtPrompt()) << "U-Boot gives no prompt:\n" << booted_;
    }

    // Types a command; answers what U-Boot printed up to its next prompt.
    static std::string Type(const std::string &command, int timeoutMs = 5000) {
        WriteAll(tty_, command + "\r");
        return ReadUntil(tty_, "\r\n=> ", timeoutMs);
    }

    static void Halt() {
        if (tty_ >= 0) close(tty_);
        tty_ = -1;
        if (qemu_ > 0) {
            kill(qemu_, SIGTERM);
            WaitChild(qemu_, 5000);
        }
        qemu_ = -1;
    }

    static void Boot() {
        Halt();
        booted_.clear();
        if (!dir_) dir_ = new TempDir;
        const std::string out = *dir_ / "qemu.out";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Under timeout(1), so that a test program that dies leaves no machine
        // running for long; it passes its SIGTERM on to qemu.
        qemu_ = Spawn({"timeout", "900", "qemu-system-arm", "-M", "virt", "-bios", kUboot, "-display", "none",
                       "-monitor", "none", "-nodefaults", "-serial", "pty"},
                      -1, fd, fd);
        close(fd);
        // "char device redirected to /dev/pts/N (label serial0)"
        std::string said;
        for (int i = 0; i < 500 && said.find(" (label") == std::string::npos; i++) {
            usleep(10000);
            said = ReadFile(out);
        }
        const size_t at = said.find("/dev/pts/");
        if (at == std::string::npos) {
            booted_ = "qemu said: " + said;
            return;
        }
        pty_ = said.substr(at, said.find(' ', at) - at);
        tty_ = open(pty_.c_str(), O_RDWR | O_NOCTTY);
        if (tty_ < 0) return;
        termios t;
        tcgetattr(tty_, &t);
        cfmakeraw(&t);
        tcsetattr(tty_, TCSANOW, &t);
        booted_ = ReadUntil(tty_, "Hit any key to stop autoboot", 20000);
        WriteAll(tty_, " ");
        booted_ += ReadUntil(tty_, "=> ", 5000);
    }

    // Whether U-Boot sits at its prompt: ^C ends whatever command or unclosed
    // quote it holds, then an echo must come back.
    static bool AtPrompt() {
        if (tty_ < 0) return false;
        WriteAll(tty_, "\x03");
        ReadUntil(tty_, "\n=> ", 1000);
        return Type("echo at-prompt", 2000).find("\r\nat-prompt\r\n=> ") != std::string::npos;
    }

    static pid_t qemu_;
    static int tty_;
    static std::string pty_;
    static std::string skip_;
    static std::string booted_;
    static TempDir *dir_;
};

pid_t Uboot::qemu_ = -1;
int Uboot::tty_ = -1;
std::string Uboot::pty_;
std::string Uboot::skip_;
std::string Uboot::booted_;
TempDir *Uboot::dir_ = nullptr;

TEST_P(Uboot, StoresWhatKtxSends) {
    const UbootCase &c = GetParam();
    TempDir src;
    std::string joined;
    std::vector<std::string> ktx = {KtxPath(), "send", "-q", "-l", pty_};
    ktx.insert(ktx.end(), c.ktx.begin(), c.ktx.end());
    for (const std::string &f : c.files) {
        WriteFile(src / (f + ".bin"), Content(f));
        joined += Content(f);
        ktx.push_back(src / (f + ".bin"));
    }
    char clear[80];
    std::snprintf(clear, sizeof clear, "mw.b %s 0 %zx", kAddr, kCleared);
    ASSERT_TRUE(EndsWith(Type(clear), "\r\n=> "));
    if (*c.command) {
        // Up to the end of its "Ready" line: the start character of loadx and
        // loady that may follow is left for ktx.
        WriteAll(tty_, std::string(c.command) + " " + kAddr + "\r");
        const std::string ready = ReadUntil(tty_, "bps...\r\n", 5000);
        ASSERT_TRUE(EndsWith(ready, "bps...\r\n")) << ready;
    }
    const int err = open((src / "ktx.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int status = WaitChild(Spawn(ktx, -1, -1, err), 60000);
    close(err);
    const std::string said = ReadFile(src / "ktx.err");
    // After a failure the prompt may be left inside a quote (no "=> " comes).
    const std::string answer = ReadUntil(tty_, "\r\n=> ", c.failure ? 1000 : 5000);
    if (c.failure) {
        EXPECT_EQ(status, 1) << said;
        EXPECT_EQ(said, c.failure);
        // The prompt took what followed loadb's end: start afresh.
        Boot();
        return;
    }
    ASSERT_EQ(status, 0) << said << "\nU-Boot: " << answer;
    if (c.aborted) {
        EXPECT_NE(answer.find("download aborted"), std::string::npos) << answer;
        return;
    }
    char total[80];
    std::snprintf(total, sizeof total, "## Total Size      = 0x%08zx = %zu Bytes", joined.size(), joined.size());
    EXPECT_NE(answer.find(total), std::string::npos) << answer;
    char command[80], crc[40];
    std::snprintf(command, sizeof command, "crc32 %s %zx", kAddr, joined.size());
    std::snprintf(crc, sizeof crc, "==> %08x\r\n", Crc32(joined));
    const std::string sum = Type(command);
    EXPECT_NE(sum.find(crc), std::string::npos) << sum;
}

INSTANTIATE_TEST_SUITE_P(Ktx, Uboot, ::testing::ValuesIn(kCases), Name);

}  // namespace
