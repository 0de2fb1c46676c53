// ktx send and ktx recv on real lines: against each other over pipes and over a
// pty pair, and against a peer played by the test byte by byte, which makes the
// failures and interruptions happen exactly where wanted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "support.h"

using namespace ktxtest;

namespace {

constexpr char ACK = 0x06, NAK = 0x15, CAN = 0x18;

// ---------------------------------------------------------------------------
// ktx against ktx
// ---------------------------------------------------------------------------

struct PairCase {
    const char *Label;
    const char *SendProtocol;
    const char *RecvProtocol;
    bool Batch;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PairCase &c, std::ostream *os) { *os << c.Label; }


const PairCase kPairCases[] = {
    {"XmodemChecksum", "xmodem", "xmodem", false},
    {"XmodemCrc", "xmodem", "xmodem-crc", false},
    {"Xmodem1k", "xmodem-1k", "xmodem-1k", false},
    {"Ymodem", "ymodem", "ymodem", true},
    {"YmodemG", "ymodem", "ymodem-g", true},
};

std::string PairName(const ::testing::TestParamInfo<PairCase> &i) { return i.param.Label; }

// The command lines of one case: files a.bin (and, in a batch, sub/b.bin from
// another directory, so the names go as paths) sent into out/.
struct PairSetup {
    std::vector<std::string> Send, Recv;
    std::vector<std::pair<std::string, std::string>> Files;  // name, bytes
};

PairSetup MakePair(const PairCase &c, const TempDir &src, const TempDir &out, const std::string &line,
                   const std::string &peerLine, std::vector<std::string> extra) {
    PairSetup s;
    mkdir((src / "sub").c_str(), 0755);
    s.Files.push_back({"a.bin", RandomBytes(3000, 11)});
    WriteFile(src / "a.bin", s.Files[0].second);
    s.Send = {KtxPath(), "send", "-l", line, "-P", c.SendProtocol, src / "a.bin"};
    if (c.Batch) {
        s.Files.push_back({"b.bin", RandomBytes(1500, 12)});
        WriteFile(src / "sub/b.bin", s.Files[1].second);
        s.Send.push_back(src / "sub/b.bin");
        s.Recv = {KtxPath(), "recv", "-l", peerLine, "-P", c.RecvProtocol, "-d", out.Path()};
    } else {
        s.Recv = {KtxPath(), "recv", "-l", peerLine, "-P", c.RecvProtocol, out / "a.bin"};
    }
    s.Send.insert(s.Send.end(), extra.begin(), extra.end());
    s.Recv.insert(s.Recv.end(), extra.begin(), extra.end());
    return s;
}

void ExpectCopies(const PairCase &c, const PairSetup &s, const TempDir &out) {
    for (const auto &f : s.Files) {
        ASSERT_TRUE(Exists(out / f.first)) << f.first;
        EXPECT_EQ(ReadFile(out / f.first), c.Batch ? f.second : Padded(f.second)) << f.first;
    }
}

class PipePair : public ::testing::TestWithParam<PairCase> {};

// -v on both ends: the library's messages must go to standard error, never into
// the line, which here is standard output.
TEST_P(PipePair, SendAndRecvThroughStandardInputAndOutput) {
    const PairCase &c = GetParam();
    TempDir src, out;
    PairSetup s = MakePair(c, src, out, "-", "-", {"-v"});
    PairOutcome o = RunPair(s.Send, "", s.Recv, "", 30000);
    ASSERT_EQ(o.StatusA, 0) << "sender:\n" << o.ErrA << "receiver:\n" << o.ErrB;
    ASSERT_EQ(o.StatusB, 0) << "sender:\n" << o.ErrA << "receiver:\n" << o.ErrB;
    ExpectCopies(c, s, out);
    EXPECT_NE(o.ErrA.find("COM1"), std::string::npos) << "no library message shown with -v:\n" << o.ErrA;
    // One summary line per file, on both ends.
    EXPECT_NE(o.ErrA.find("ktx: sent a.bin: 3000 bytes in "), std::string::npos) << o.ErrA;
    std::string received = c.Batch ? "ktx: received a.bin: 3000 bytes in " : "ktx: received a.bin: 3072 bytes in ";
    EXPECT_NE(o.ErrB.find(received), std::string::npos) << o.ErrB;
    if (c.Batch) {
        EXPECT_NE(o.ErrB.find("ktx: received b.bin: 1500 bytes in "), std::string::npos) << o.ErrB;
    }
}

INSTANTIATE_TEST_SUITE_P(Ktx, PipePair, ::testing::ValuesIn(kPairCases), PairName);

TEST(Quiet, PrintsNothingOnSuccess) {
    TempDir src, out;
    PairSetup s = MakePair(kPairCases[3], src, out, "-", "-", {"-q"});
    PairOutcome o = RunPair(s.Send, "", s.Recv, "", 30000);
    ASSERT_EQ(o.StatusA, 0) << o.ErrA;
    ASSERT_EQ(o.StatusB, 0) << o.ErrB;
    EXPECT_EQ(o.ErrA, "");
    EXPECT_EQ(o.ErrB, "");
}

// Over a pty pair the line is a real tty: raw mode, a small kernel buffer that
// YMODEM-G overruns unless the transmit queue holds the rest.
class PtyPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(PtyPair, SendAndRecvOverTtys) {
    if (!Have("socat")) GTEST_SKIP() << "socat is not installed";
    const PairCase &c = GetParam();
    TempDir src, out, dev;
    pid_t socat = Spawn({"socat", "pty,raw,echo=0,link=" + (dev / "a"), "pty,raw,echo=0,link=" + (dev / "b")}, -1,
                        -1, -1);
    for (int i = 0; i < 200 && !(Exists(dev / "a") && Exists(dev / "b")); i++) usleep(10000);
    ASSERT_TRUE(Exists(dev / "a") && Exists(dev / "b")) << "socat made no ptys";

    PairSetup s = MakePair(c, src, out, dev / "a", dev / "b", {});
    int errA = open((dev / "a.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errB = open((dev / "b.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t recv = Spawn(s.Recv, -1, -1, errB);
    pid_t send = Spawn(s.Send, -1, -1, errA);
    close(errA);
    close(errB);
    int sendStatus = WaitChild(send, 30000);
    int recvStatus = WaitChild(recv, 10000);
    kill(socat, SIGTERM);
    WaitChild(socat, 5000);
    ASSERT_EQ(sendStatus, 0) << ReadFile(dev / "a.err") << ReadFile(dev / "b.err");
    ASSERT_EQ(recvStatus, 0) << ReadFile(dev / "a.err") << ReadFile(dev / "b.err");
    ExpectCopies(c, s, out);
}

INSTANTIATE_TEST_SUITE_P(Ktx, PtyPair, ::testing::Values(kPairCases[2], kPairCases[3], kPairCases[4]), PairName);

// A serial device server: socat hands the TCP connection to a ktx sender's
// standard input and output; the receiver reaches it as tcp:HOST:PORT.
TEST(TcpLine, ReceiveFromADeviceServer) {
    if (!Have("socat")) GTEST_SKIP() << "socat is not installed";
    TempDir src, out;
    WriteFile(src / "t.bin", RandomBytes(4000, 14));
    // A port nobody holds: socat says "listening on" once it has bound one.
    std::string port;
    pid_t server = -1;
    for (int attempt = 0; attempt < 5 && server < 0; attempt++) {
        port = std::to_string(20000 + (getpid() * 7 + attempt * 7919) % 30000);
        int err = open((src / "socat.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        server = Spawn({"socat", "-d", "-d", "TCP-LISTEN:" + port + ",reuseaddr,bind=127.0.0.1",
                        "EXEC:" + KtxPath() + " send -q -l - -P ymodem " + (src / "t.bin")},
                       -1, -1, err);
        close(err);
        int status = -2;
        for (int i = 0; i < 300 && status == -2; i++) {
            if (ReadFile(src / "socat.err").find("listening on") != std::string::npos) break;
            status = PollChild(server);
            usleep(10000);
        }
        if (status != -2) server = -1;  // it gave up: the port was taken
    }
    ASSERT_GT(server, 0) << ReadFile(src / "socat.err");
    Outcome o = RunKtx({"recv", "-l", "tcp:127.0.0.1:" + port, "-P", "ymodem", "-d", out.Path()}, 20000);
    int serverStatus = WaitChild(server, 10000);
    ASSERT_EQ(o.Status, 0) << o.Err << ReadFile(src / "socat.err");
    EXPECT_EQ(serverStatus, 0) << ReadFile(src / "socat.err");
    EXPECT_EQ(ReadFile(out / "t.bin"), ReadFile(src / "t.bin"));
}

// ---------------------------------------------------------------------------
// ktx against a peer played by the test
// ---------------------------------------------------------------------------

// ktx with the test at the other end of its standard input and output.
struct Peer {
    pid_t Pid = -1;
    int ToKtx = -1;    // what the test writes, ktx reads
    int FromKtx = -1;  // what ktx writes, the test reads
    std::string ErrPath;

    Peer(const std::vector<std::string> &args, const TempDir &dir) {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) abort();
        ErrPath = dir / "ktx.err";
        int err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv = {KtxPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        Pid = Spawn(argv, in[0], out[1], err);
        close(in[0]);
        close(out[1]);
        close(err);
        ToKtx = in[1];
        FromKtx = out[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~Peer() {
        if (ToKtx >= 0) close(ToKtx);
        if (FromKtx >= 0) close(FromKtx);
        if (Pid > 0) WaitChild(Pid, 1);
    }
    int Wait(int timeoutMs) {
        int s = WaitChild(Pid, timeoutMs);
        Pid = -1;
        return s;
    }
    std::string Err() const { return ReadFile(ErrPath); }
    std::string Read(size_t n, int timeoutMs = 5000) { return ReadFor(FromKtx, n, timeoutMs); }
    std::string ReadToEnd(int timeoutMs = 5000) { return ReadFor(FromKtx, 1 << 20, timeoutMs); }
    void Write(const std::string &bytes) { WriteAll(ToKtx, bytes); }
};

TEST(Failure, ReceiverCancelledBySender) {
    TempDir out;
    Peer p({"recv", "-l", "-", "-P", "ymodem", "-d", out.Path()}, out);
    ASSERT_EQ(p.Read(1), "C");
    p.Write(std::string(2, CAN));
    EXPECT_EQ(p.Wait(10000), 1);
    EXPECT_NE(p.Err().find("ktx: transfer failed: Cancelled by other end (-309) while waiting for "),
              std::string::npos)
        << p.Err();
}

// Four NAKs of one packet: the sender gives up with -311 and cancels the
// receiver. The failure names the state in words; -v adds its number.
TEST(Failure, SenderRetryLimit) {
    const struct {
        std::vector<std::string> Extra;
        const char *Line;
    } cases[] = {
        {{},
         "ktx: transfer failed: Retry limit exceeded (-311) while waiting for the receiver to acknowledge a packet, "
         "file "},
        {{"-v"},
         "ktx: transfer failed: Retry limit exceeded (-311) while waiting for the receiver to acknowledge a packet "
         "(state 213), file "},
    };
    for (const auto &c : cases) {
        TempDir dir;
        WriteFile(dir / "r.bin", RandomBytes(300, 2));
        // ktx's own limit is 10 sends of a packet; --retries sets it
        std::vector<std::string> args = {"send", "-l", "-", "-P", "xmodem", "--retries", "4", dir / "r.bin"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        Peer p(args, dir);
        p.Write(std::string(1, NAK));  // checksum mode: 132-byte packets
        std::string lastPacket;
        for (int i = 0; i < 4; i++) {
            lastPacket = p.Read(132);
            ASSERT_EQ(lastPacket.size(), 132u) << "attempt " << i << "\n" << p.Err();
            EXPECT_EQ(lastPacket[0], 0x01);
            EXPECT_EQ(lastPacket[1], 0x01);
            p.Write(std::string(1, NAK));
        }
        EXPECT_EQ(p.Wait(10000), 1);
        EXPECT_NE(p.Err().find(c.Line), std::string::npos) << p.Err();
        EXPECT_NE(p.ReadToEnd(500).find(std::string(3, CAN)), std::string::npos);
    }
}

TEST(Failure, ReceiverGivesUpWhenNothingStarts) {
    TempDir dir;
    const uint64_t start = NowMs();
    Peer p({"recv", "-l", "-", "-P", "xmodem-crc", "--timeout", "1", "--timeunit", "200", dir / "x.bin"}, dir);
    EXPECT_EQ(p.Wait(10000), 1);
    EXPECT_GE(NowMs() - start, 1000u);
    EXPECT_NE(p.Err().find("ktx: transfer failed: nothing started within 1 s"), std::string::npos) << p.Err();
    std::string line = p.ReadToEnd(500);
    // It asked (again every 2 time units), then cancelled.
    ASSERT_GE(line.size(), 5u) << line;
    EXPECT_EQ(line.substr(0, 2), "CC") << line;
    EXPECT_EQ(line.substr(line.size() - 3), std::string(3, CAN)) << line;
}

// A sender that hears nothing: the failure names what it waited for, which
// for ZMODEM is no start character.
TEST(Failure, SenderStartTimeoutNamesWhatWasAwaited) {
    const struct {
        const char *Protocol, *Line;
    } cases[] = {
        {"ymodem",
         "ktx: transfer failed: Expected startup character (NAK or 'C') not received (-304) while waiting for the "
         "receiver to start, file s.bin\n"},
        {"zmodem", "ktx: transfer failed: Expected ZRINIT not received (-304) while waiting for the receiver to start\n"},
        {"kermit",
         "ktx: transfer failed: Expected ACK of the Send-Init packet (S) not received (-304) while waiting for the "
         "receiver to start\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        WriteFile(dir / "s.bin", "x");
        Peer p({"send", "-l", "-", "-P", c.Protocol, "--start-timeout", "1", "--timeunit", "200", dir / "s.bin"}, dir);
        EXPECT_EQ(p.Wait(10000), 1) << c.Protocol;
        EXPECT_NE(p.Err().find(c.Line), std::string::npos) << p.Err();
    }
}

// A Kermit packet with the 1-byte check, ended by CR.
std::string KermitPacket(int seq, char type, const std::string &data) {
    std::string body = std::string(1, static_cast<char>(32 + 3 + data.size())) + static_cast<char>(32 + seq) + type + data;
    unsigned s = 0;
    for (unsigned char c : body) s += c;
    return "\x01" + body + static_cast<char>(32 + ((s + ((s & 192) >> 6)) & 63)) + "\r";
}

// A Kermit receiver that NAKs every data packet (as U-Boot's loadb NAKs one
// with a bare control character): the sender gives up saying what it was
// doing, and with minimal prefixing what to try instead.
TEST(Failure, KermitDataRefused) {
    const struct {
        std::vector<std::string> Extra;
        const char *Line;
    } cases[] = {
        {{}, "ktx: transfer failed: Retry limit exceeded (-311) while sending the file's data packets (D), file k.bin\n"},
        {{"--prefixing", "minimal"},
         "ktx: transfer failed: Retry limit exceeded (-311) while sending the file's data packets (D), file k.bin; "
         "with --prefixing minimal: a receiver that refuses bare control characters (U-Boot's loadb) needs "
         "--prefixing all\n"},
        {{"--prefixing", "none"},
         "ktx: transfer failed: Retry limit exceeded (-311) while sending the file's data packets (D), file k.bin; "
         "with --prefixing none: a receiver that refuses bare control characters (U-Boot's loadb) needs "
         "--prefixing all\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        WriteFile(dir / "k.bin", RandomBytes(300, 5));
        std::vector<std::string> args = {"send", "-q", "-l", "-", "-P", "kermit", "--retries", "3", dir / "k.bin"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        Peer p(args, dir);
        auto next = [&p]() {
            std::string packet;
            for (std::string b; (b = p.Read(1)).size() == 1;) {
                packet += b;
                if (b == "\r") break;
            }
            return packet;
        };
        ASSERT_EQ(next().substr(3, 1), "S") << p.Err();
        // Longest packet 94, 10 s, no padding, CR, '#', no 8th-bit prefixing, 1-byte check.
        p.Write(KermitPacket(0, 'Y', "~* @-#N1"));
        ASSERT_EQ(next().substr(3, 1), "F") << p.Err();
        p.Write(KermitPacket(1, 'Y', ""));
        for (int i = 0; i < 3; i++) {
            const std::string d = next();
            ASSERT_GE(d.size(), 4u) << "sending " << i << "\n" << p.Err();
            EXPECT_EQ(d.substr(2, 2), "\"D");
            p.Write(KermitPacket(2, 'N', ""));
        }
        EXPECT_EQ(p.Wait(10000), 1);
        EXPECT_EQ(p.Err(), c.Line);
    }
}

// ---------------------------------------------------------------------------
// A ZMODEM sender played by the test
// ---------------------------------------------------------------------------

constexpr char ZDLE = 0x18;
constexpr int ZRINIT = 1, ZACK = 3, ZFILE = 4, ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11;

// A hex header: type and four bytes (a position, lowest byte first), CRC-16.
std::string ZHex(int type, uint32_t pos = 0) {
    std::string body(1, static_cast<char>(type));
    for (int i = 0; i < 4; i++) body += static_cast<char>((pos >> (8 * i)) & 0xff);
    const uint16_t crc = Crc16(body);
    body += static_cast<char>(crc >> 8);
    body += static_cast<char>(crc & 0xff);
    std::string h = std::string("**") + ZDLE + "B";
    char hex[3];
    for (unsigned char c : body) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        h += hex;
    }
    return h + "\r\n\x11";
}

// A data subpacket after a hex header (CRC-16), ended by ZCRCE or ZCRCW ('h',
// 'k'); bytes the line must not carry bare go as ZDLE and the byte XOR 0x40.
std::string ZSubpacket(const std::string &data, char end) {
    auto escaped = [](const std::string &bytes) {
        std::string out;
        for (unsigned char c : bytes) {
            if (c == 0x18 || (c & 0x7f) == 0x10 || (c & 0x7f) == 0x11 || (c & 0x7f) == 0x13) {
                out += ZDLE;
                out += static_cast<char>(c ^ 0x40);
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    };
    const uint16_t crc = Crc16(data + end);
    return escaped(data) + ZDLE + end + escaped(std::string{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xff)});
}

// Reads what ktx sends until the hex header of type comes; false when it does not.
bool AwaitHex(Peer &p, int type) {
    char want[8];
    std::snprintf(want, sizeof want, "B%02x", type);
    std::string seen;
    const uint64_t until = NowMs() + 5000;
    while (NowMs() < until) {
        seen += p.Read(1, 200);
        if (seen.find(std::string(1, ZDLE) + want) != std::string::npos) return true;
    }
    return false;
}

// A sender that missed the receiver's ZRPOS names the file again: the same
// file, reported once, with all its bytes.
TEST(ZmodemPeer, AFileNamedTwiceIsReportedOnce) {
    TempDir out;
    Peer p({"recv", "-l", "-", "-P", "zmodem", "-d", out.Path()}, out);
    ASSERT_TRUE(AwaitHex(p, ZRINIT)) << p.Err();
    const std::string info = std::string("a.txt\0", 6) + "100 0 100644" + std::string(1, '\0');
    const std::string zfile = ZHex(ZFILE) + ZSubpacket(info, 'k');
    p.Write(zfile);
    ASSERT_TRUE(AwaitHex(p, ZRPOS)) << p.Err();
    p.Write(zfile);  // as if that ZRPOS was lost
    ASSERT_TRUE(AwaitHex(p, ZRPOS)) << p.Err();
    const std::string data(100, 'd');
    p.Write(ZHex(ZDATA, 0) + ZSubpacket(data, 'h') + ZHex(ZEOF, 100));
    ASSERT_TRUE(AwaitHex(p, ZRINIT)) << p.Err();
    p.Write(ZHex(ZFIN));
    ASSERT_TRUE(AwaitHex(p, ZFIN)) << p.Err();
    p.Write("OO");
    ASSERT_EQ(p.Wait(10000), 0) << p.Err();
    EXPECT_EQ(ReadFile(out / "a.txt"), data);
    const std::string err = p.Err();
    const size_t first = err.find("ktx: received a.txt: ");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("ktx: received a.txt: ", first + 1), std::string::npos) << err;
    EXPECT_EQ(err.substr(first, 31), "ktx: received a.txt: 100 bytes ") << err;
}

// A receiver interrupted in a ZMODEM file keeps the part, and is told how to
// go on with it.
TEST(ZmodemPeer, AnInterruptedReceiveSaysHowToResume) {
    TempDir out;
    Peer p({"recv", "-l", "-", "-P", "zmodem", "-d", out.Path()}, out);
    ASSERT_TRUE(AwaitHex(p, ZRINIT)) << p.Err();
    const std::string info = std::string("a.txt\0", 6) + "1000 0 100644" + std::string(1, '\0');
    p.Write(ZHex(ZFILE) + ZSubpacket(info, 'k'));
    ASSERT_TRUE(AwaitHex(p, ZRPOS)) << p.Err();
    // ZCRCQ: more follows, and the receiver acknowledges what it has (which it
    // holds in memory for a later write).
    p.Write(ZHex(ZDATA, 0) + ZSubpacket(std::string(100, 'd'), 'j'));
    ASSERT_TRUE(AwaitHex(p, ZACK)) << p.Err();
    kill(p.Pid, SIGINT);
    EXPECT_NE(p.ReadToEnd(3000).find(std::string(8, CAN)), std::string::npos);
    EXPECT_EQ(p.Wait(5000), 130) << p.Err();
    EXPECT_EQ(ReadFile(out / "a.txt"), std::string(100, 'd'));
    EXPECT_NE(p.Err().find("ktx: interrupted; partial file kept: " + (out / "a.txt") +
                           " (100 bytes); ktx recv -P zmodem --resume continues it when the sender sends it again\n"),
              std::string::npos)
        << p.Err();
}

// A ZMODEM receiver (picocom's default rz) answers an XMODEM or YMODEM sender
// with ZRINIT, again and again: ktx says so once, at the first, and names
// what speaks it.
TEST(Hint, AReceiverAskingForZmodemIsToldOfIt) {
    const char kHint[] = "ktx: the receiver asks for ZMODEM (it sent ZRINIT): ktx send -P zmodem speaks it";
    for (const char *protocol : {"ymodem", "xmodem"}) {
        TempDir dir;
        WriteFile(dir / "h.bin", "h");
        Peer p({"send", "-l", "-", "-P", protocol, dir / "h.bin"}, dir);
        const std::string zrinit = ZHex(ZRINIT, 0x23000000u);  // the flags rz sends: full duplex, CRC-32
        p.Write(zrinit);
        for (int i = 0; i < 300 && p.Err().find(kHint) == std::string::npos; i++) usleep(10000);
        p.Write(zrinit);
        p.Write(std::string(2, CAN));
        EXPECT_EQ(p.Wait(10000), 1) << p.Err();
        const std::string err = p.Err();
        const size_t first = err.find(kHint);
        EXPECT_NE(first, std::string::npos) << protocol << "\n" << err;
        EXPECT_EQ(err.find(kHint, first + 1), std::string::npos) << protocol << ": said twice\n" << err;
    }
    // Bytes that are no ZRINIT say nothing of it.
    TempDir dir;
    WriteFile(dir / "h.bin", "h");
    Peer p({"send", "-l", "-", "-P", "ymodem", dir / "h.bin"}, dir);
    p.Write(std::string("**\x18" "A01") + "B0\x18" "B10");
    p.Write(std::string(2, CAN));
    EXPECT_EQ(p.Wait(10000), 1) << p.Err();
    EXPECT_EQ(p.Err().find("asks for ZMODEM"), std::string::npos) << p.Err();
}

// lrzsz's receivers on a tty lose the last byte they write before they exit,
// which is the answer to the end-of-batch packet. Every file was confirmed by
// then: the send succeeds, and says what went unanswered.
TEST(Batch, AnUnansweredEndOfBatchAfterEveryFileWasConfirmedSucceeds) {
    TempDir dir;
    WriteFile(dir / "e.bin", RandomBytes(100, 7));
    Peer p({"send", "-l", "-", "-P", "ymodem", "--timeunit", "100", dir / "e.bin"}, dir);
    p.Write("C");
    ASSERT_EQ(p.Read(133).substr(3, 6), std::string("e.bin\0", 6)) << p.Err();
    p.Write(std::string(1, ACK) + "C");
    ASSERT_EQ(p.Read(133).size(), 133u) << p.Err();  // the data, in one 128-byte packet
    p.Write(std::string(1, ACK));
    ASSERT_EQ(p.Read(1), "\x04") << p.Err();  // EOT
    p.Write(std::string(1, ACK) + "C");
    const std::string last = p.Read(133);
    ASSERT_EQ(last.size(), 133u) << p.Err();
    EXPECT_EQ(last[3], '\0') << "not the end-of-batch packet";
    EXPECT_EQ(p.Wait(10000), 0) << p.Err();
    EXPECT_NE(p.Err().find("ktx: sent e.bin: 100 bytes in "), std::string::npos) << p.Err();
    EXPECT_NE(p.Err().find("ktx: note: every file was confirmed, but the receiver did not answer the end of the "
                           "batch\n"),
              std::string::npos)
        << p.Err();
}

// ---------------------------------------------------------------------------
// Existing files
// ---------------------------------------------------------------------------

// The name of an XMODEM receive is ktx's own: an existing FILE is refused
// before the line is opened, unless --overwrite (or -y) says to replace it.
TEST(Existing, XmodemReceiveRefusesAnExistingFileUnlessOverwrite) {
    TempDir dir;
    WriteFile(dir / "old.bin", "precious");
    Peer refused({"recv", "-l", "-", "-P", "xmodem", dir / "old.bin"}, dir);
    EXPECT_EQ(refused.Wait(10000), 2) << refused.Err();
    EXPECT_EQ(refused.ReadToEnd(500), "") << "the line was touched";
    EXPECT_NE(refused.Err().find("'" + (dir / "old.bin") + "' exists; --overwrite (-y) replaces it"),
              std::string::npos)
        << refused.Err();
    EXPECT_EQ(ReadFile(dir / "old.bin"), "precious");

    const std::string data = RandomBytes(300, 15);
    WriteFile(dir / "new.bin", data);
    for (const char *flag : {"--overwrite", "-y"}) {
        WriteFile(dir / "old.bin", "precious");
        PairOutcome o = RunPair({KtxPath(), "send", "-l", "-", "-P", "xmodem", dir / "new.bin"}, "",
                                {KtxPath(), "recv", "-l", "-", "-P", "xmodem", flag, dir / "old.bin"}, "", 20000);
        EXPECT_EQ(o.StatusB, 0) << flag << "\n" << o.ErrB;
        EXPECT_EQ(ReadFile(dir / "old.bin"), Padded(data)) << flag;
    }
}

// YMODEM cannot skip a file: one whose name exists is stored under a distinct
// name, and the line that sums it up says where and why.
TEST(Existing, YmodemStoresAFileBesideAnExistingOneAndSaysSo) {
    TempDir src, out;
    const std::string data = RandomBytes(3000, 16);
    WriteFile(src / "a.bin", data);
    WriteFile(out / "a.bin", "kept");
    PairOutcome o = RunPair({KtxPath(), "send", "-l", "-", src / "a.bin"}, "",
                            {KtxPath(), "recv", "-l", "-", "-d", out.Path()}, "", 20000);
    ASSERT_EQ(o.StatusB, 0) << o.ErrB;
    EXPECT_EQ(ReadFile(out / "a.bin"), "kept");
    EXPECT_EQ(ReadFile(out / "a.bin.1"), data);
    EXPECT_NE(o.ErrB.find("ktx: received a.bin.1: 3000 bytes in "), std::string::npos) << o.ErrB;
    EXPECT_NE(o.ErrB.find("; stored as a.bin.1 because a.bin exists (it is kept; -y replaces it)\n"),
              std::string::npos)
        << o.ErrB;
}

// What an XMODEM receive that did not end well leaves: FILE is made only from
// data that came, never left empty, and an existing FILE (--overwrite) is
// replaced by a whole file only. '@' in the message stands for the directory.
struct LeftCase {
    const char *Label;
    bool Existing;  // x.bin holds "precious" and -y is given
    bool Packet;    // one packet arrives and is acknowledged
    enum { Timeout, Interrupt, Cancel } End;
    int Status;
    const char *Message;
    bool PartKept;  // x.bin holds the packet's data afterwards
};

void PrintTo(const LeftCase &c, std::ostream *os) { *os << c.Label; }

class XmodemLeaves : public ::testing::TestWithParam<LeftCase> {};

TEST_P(XmodemLeaves, OnlyWhatArrivedAndNeverLessThanWasThere) {
    const LeftCase &c = GetParam();
    TempDir dir, logs;
    if (c.Existing) WriteFile(dir / "x.bin", "precious");
    std::vector<std::string> args = {"recv", "-l", "-", "-P", "xmodem-crc", dir / "x.bin"};
    if (c.Existing) args.push_back("-y");
    if (c.End == LeftCase::Timeout) args.insert(args.end(), {"--timeout", "1"});
    Peer p(args, logs);
    ASSERT_EQ(p.Read(1), "C") << p.Err();
    const std::string data = RandomBytes(128, 17);
    if (c.Packet) {
        p.Write(Packet(1, data));
        ASSERT_EQ(p.Read(1), std::string(1, ACK)) << p.Err();
    }
    if (c.End == LeftCase::Interrupt) kill(p.Pid, SIGINT);
    if (c.End == LeftCase::Cancel) p.Write(std::string(2, CAN));
    EXPECT_EQ(p.Wait(10000), c.Status) << p.Err();
    std::string message;
    for (char ch : std::string(c.Message)) message += ch == '@' ? dir.Path() : std::string(1, ch);
    EXPECT_NE(p.Err().find(message + "\n"), std::string::npos) << p.Err();
    const std::vector<std::string> left = ListDir(dir.Path());
    if (c.Existing || c.PartKept) {
        EXPECT_EQ(left, std::vector<std::string>{"x.bin"});
        EXPECT_EQ(ReadFile(dir / "x.bin"), c.PartKept ? data : "precious");
    } else {
        EXPECT_TRUE(left.empty()) << left[0];
    }
}

const LeftCase kLeftCases[] = {
    {"NothingCameNoFileMade", false, false, LeftCase::Timeout, 1,
     "ktx: transfer failed: nothing started within 1 s (--timeout); nothing received; @/x.bin was not created", false},
    {"NothingCameExistingKept", true, false, LeftCase::Timeout, 1,
     "ktx: transfer failed: nothing started within 1 s (--timeout); nothing received; @/x.bin is as it was", false},
    {"CancelledAtOnceNoFileMade", false, false, LeftCase::Cancel, 1, "; nothing received; @/x.bin was not created",
     false},
    {"InterruptedPartKept", false, true, LeftCase::Interrupt, 130,
     "ktx: interrupted; partial file kept: @/x.bin (128 bytes)", true},
    {"InterruptedExistingKept", true, true, LeftCase::Interrupt, 130,
     "ktx: interrupted; the 128 bytes received were removed and @/x.bin is as it was", false},
    {"CancelledExistingKept", true, true, LeftCase::Cancel, 1,
     "; the 128 bytes received were removed and @/x.bin is as it was", false},
};

INSTANTIATE_TEST_SUITE_P(Ktx, XmodemLeaves, ::testing::ValuesIn(kLeftCases),
                         [](const ::testing::TestParamInfo<LeftCase> &i) { return std::string(i.param.Label); });

// ---------------------------------------------------------------------------
// What is shown of a file
// ---------------------------------------------------------------------------

// A name from the line is shown with its control characters escaped, the
// file keeping its name; and a count of one is "1 byte".
TEST(Summary, NamesFromTheLineAreEscapedAndOneByteIsSingular) {
    const struct {
        std::string OnDisk, Shown;
    } names[] = {
        {"esc\x1b[2Jx.bin", "esc\\x1b[2Jx.bin"},
        {"bell\x07.bin", "bell\\x07.bin"},
        {"del\x7f.bin", "del\\x7f.bin"},
        {"csi\xc2\x9b.bin", "csi\\xc2\\x9b.bin"},     // U+009B, a C1 control in UTF-8
        {"stray\x9b.bin", "stray\\x9b.bin"},          // the same, a lone byte
        {"utf8-\xc5\x9b.bin", "utf8-\xc5\x9b.bin"},  // s with acute: its 0x9B is no control
    };
    TempDir src, out;
    std::vector<std::string> send = {KtxPath(), "send", "-l", "-", "-P", "ymodem"};
    for (const auto &n : names) {
        WriteFile(src / n.OnDisk, "ab");
        send.push_back(src / n.OnDisk);
    }
    WriteFile(src / "one.bin", "1");
    send.push_back(src / "one.bin");
    PairOutcome o = RunPair(send, "", {KtxPath(), "recv", "-l", "-", "-P", "ymodem", "-v", "-d", out.Path()}, "", 30000);
    ASSERT_EQ(o.StatusB, 0) << o.ErrB;
    for (const auto &n : names) {
        EXPECT_EQ(ReadFile(out / n.OnDisk), "ab") << n.Shown;
        EXPECT_NE(o.ErrB.find("ktx: received " + n.Shown + ": 2 bytes in "), std::string::npos) << n.Shown << "\n"
                                                                                                 << o.ErrB;
    }
    EXPECT_NE(o.ErrB.find("ktx: received one.bin: 1 byte in "), std::string::npos) << o.ErrB;
    // Neither ktx's lines nor the library's (-v) carry one of the controls.
    for (const std::string *err : {&o.ErrA, &o.ErrB}) {
        for (const char *raw : {"\x1b", "\x07", "\x7f", "\xc2\x9b", "stray\x9b"})
            EXPECT_EQ(err->find(raw), std::string::npos) << *err;
    }
}

// ---------------------------------------------------------------------------
// Interruptions
// ---------------------------------------------------------------------------

TEST(Interrupt, CtrlCDuringReceiveCancelsPeerAndKeepsPartialFile) {
    TempDir dir;
    Peer p({"recv", "-l", "-", "-P", "xmodem-crc", dir / "part.bin"}, dir);
    ASSERT_EQ(p.Read(1), "C");
    std::string data = RandomBytes(128, 4);
    p.Write(Packet(1, data));
    ASSERT_EQ(p.Read(1), std::string(1, ACK)) << p.Err();
    kill(p.Pid, SIGINT);
    std::string rest = p.ReadToEnd(3000);
    EXPECT_EQ(p.Wait(5000), 130) << p.Err();
    EXPECT_NE(rest.find(std::string(3, CAN)), std::string::npos);
    EXPECT_NE(p.Err().find("ktx: interrupted; partial file kept: " + (dir / "part.bin") + " (128 bytes)"),
              std::string::npos)
        << p.Err();
    EXPECT_EQ(ReadFile(dir / "part.bin"), data);
}

TEST(Interrupt, TermDuringSendCancelsPeer) {
    TempDir dir;
    WriteFile(dir / "t.bin", RandomBytes(5000, 6));
    Peer p({"send", "-l", "-", "-P", "ymodem", dir / "t.bin"}, dir);
    p.Write("C");
    std::string packet0 = p.Read(133);
    ASSERT_EQ(packet0.size(), 133u) << p.Err();
    EXPECT_EQ(packet0.substr(3, 6), std::string("t.bin\0", 6));
    kill(p.Pid, SIGTERM);
    std::string rest = p.ReadToEnd(3000);
    EXPECT_EQ(p.Wait(5000), 128 + SIGTERM) << p.Err();
    EXPECT_NE(rest.find(std::string(3, CAN)), std::string::npos);
    EXPECT_NE(p.Err().find("ktx: stopped by signal 15 while sending t.bin"), std::string::npos) << p.Err();
}

// The tty's settings are those it had before ktx opened it.
void ExpectSettings(int tty, const termios &before) {
    termios after;
    ASSERT_EQ(tcgetattr(tty, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// On a tty line, Ctrl-C must still leave the tty as it was found.
TEST(Interrupt, CtrlCRestoresTheTtySettings) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    TempDir dir;
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = Spawn({KtxPath(), "recv", "-l", name, "-P", "xmodem-crc", dir / "x.bin"}, -1, -1, err);
    close(err);
    // Its first 'C' shows the line open and in raw mode.
    std::string first = ReadFor(master, 1, 5000);
    ASSERT_EQ(first, "C") << ReadFile(dir / "err");
    termios during;
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON) << "the line was not put in raw mode";
    kill(pid, SIGINT);
    EXPECT_EQ(WaitChild(pid, 5000), 130) << ReadFile(dir / "err");
    ExpectSettings(slave, before);
    close(master);
    close(slave);
}

// Every way a receive on a tty is stopped from outside ends it as Ctrl-C does:
// the sender is cancelled (CAN on the line), the part received is kept, and
// the tty gets its settings back. minicom ends its transfer program with
// SIGKILL, which ktx cannot see; a guard process it leaves does that work.
struct SignalCase {
    const char *Label;
    int Signal;
    const char *Message;  // up to "partial file kept: "
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.Label; }

class Stopped : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Stopped, CancelsThePeerKeepsThePartAndRestoresTheTty) {
    const SignalCase &c = GetParam();
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    TempDir dir, logs;
    int err = open((logs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = Spawn({KtxPath(), "recv", "-l", name, "-P", "xmodem-crc", dir / "s.bin"}, -1, -1, err);
    close(err);
    ASSERT_EQ(ReadFor(master, 1, 5000), "C") << ReadFile(logs / "err");
    const std::string data = RandomBytes(128, 18);
    WriteAll(master, Packet(1, data));
    ASSERT_EQ(ReadFor(master, 1, 5000), std::string(1, ACK)) << ReadFile(logs / "err");
    kill(pid, c.Signal);
    EXPECT_EQ(WaitChild(pid, 5000), 128 + c.Signal) << ReadFile(logs / "err");
    EXPECT_EQ(ReadFor(master, 3, 3000), std::string(3, CAN)) << ReadFile(logs / "err");
    // Its last line is written once the line is closed.
    const std::string message = std::string(c.Message) + (dir / "s.bin") + " (128 bytes)\n";
    for (int i = 0; i < 300 && ReadFile(logs / "err").find(message) == std::string::npos; i++) usleep(10000);
    EXPECT_NE(ReadFile(logs / "err").find(message), std::string::npos) << ReadFile(logs / "err");
    EXPECT_EQ(ReadFile(dir / "s.bin"), data);
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"s.bin"});
    ExpectSettings(slave, before);
    close(master);
    close(slave);
}

const SignalCase kSignalCases[] = {
    {"Interrupt", SIGINT, "ktx: interrupted; partial file kept: "},
    {"Term", SIGTERM, "ktx: stopped by signal 15; partial file kept: "},
    {"Hangup", SIGHUP, "ktx: stopped by signal 1; partial file kept: "},
    {"Kill", SIGKILL, "ktx: killed: the transfer was cancelled on the line; partial file kept: "},
};

INSTANTIATE_TEST_SUITE_P(Ktx, Stopped, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.Label); });

}  // namespace
