// RVX32 on Windows without a serial device: tcp: over Winsock against a
// listener of the test's own on the loopback address, the answers of the line
// settings (the same as on POSIX), and the device names that must be refused
// ("fd:" has no meaning on Windows).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

using namespace rvxtest;

namespace {

constexpr int32_t kPort = 7;

// Where two byte strings first differ, for a failure message that does not print
// megabytes; npos when they are equal.
size_t FirstDifference(const std::string &a, const std::string &b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? std::string::npos : n;
}

// A listening socket on 127.0.0.1 and the one connection it accepts.
class TcpTest : public RvxTest {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener_, INVALID_SOCKET);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int small = 8192;  // so the socket stops taking a large put soon
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&small), sizeof small);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        int len = sizeof a;
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        device_ = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    void TearDown() override {
        RvxTest::TearDown();
        if (peer_ != INVALID_SOCKET) closesocket(peer_);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        WSACleanup();
    }
    // Opens the port and accepts its connection.
    void Connect() {
        ASSERT_EQ(rvxOpen(kPort, device_.c_str(), 115200), 0);
        peer_ = accept(listener_, nullptr, nullptr);
        ASSERT_NE(peer_, INVALID_SOCKET);
    }
    void PeerSend(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            int r = send(peer_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
            ASSERT_GT(r, 0);
            done += static_cast<size_t>(r);
        }
    }
    // Reads until want bytes came or the peer closed; the port is kept moving
    // (rvxWait) meanwhile, since its queue only drains on its calls.
    std::string PeerRead(size_t want, int32_t movePort = -1) {
        std::string got;
        char buf[65536];
        u_long on = 1;
        ioctlsocket(peer_, FIONBIO, &on);
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < want && std::chrono::steady_clock::now() < limit) {
            size_t room = want - got.size() < sizeof buf ? want - got.size() : sizeof buf;
            int r = recv(peer_, buf, static_cast<int>(room), 0);
            if (r > 0) {
                got.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == 0) break;
            if (movePort >= 0)
                rvxWait(movePort, 1);
            else
                Sleep(1);
        }
        u_long off = 0;
        ioctlsocket(peer_, FIONBIO, &off);
        return got;
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    std::string device_;
};

// rvxWaitPorts sleeps on the socket's event: bytes wake it, and so does the
// peer closing.
TEST_F(TcpTest, WaitOverPortsWakesForBytesAndForTheEnd) {
    Connect();
    RvxWaitPort one{kPort, 0, 0};
    EXPECT_EQ(rvxWaitPorts(&one, 1, 0), 0);
    PeerSend("abc");
    EXPECT_EQ(rvxWaitPorts(&one, 1, 5000), 1);
    EXPECT_EQ(one.result, 3);
    char buf[3];
    EXPECT_EQ(rvxGetBuffer(kPort, buf, 3), 3);
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
    EXPECT_EQ(rvxWaitPorts(&one, 1, 5000), 1);
    EXPECT_EQ(one.result, RVX_IO_ERROR);
}

// More lines than one WaitForMultipleObjects takes (64): the line with bytes
// wakes the wait wherever it is in the list.
TEST_F(TcpTest, WaitOverMoreThanSixtyFourLines) {
    constexpr int32_t kLines = 70;
    std::vector<SOCKET> peers;
    std::vector<RvxWaitPort> list;
    for (int32_t i = 0; i < kLines; i++) {
        ASSERT_EQ(rvxOpen(100 + i, device_.c_str(), 115200), 0) << i;
        SOCKET s = accept(listener_, nullptr, nullptr);
        ASSERT_NE(s, INVALID_SOCKET);
        peers.push_back(s);
        list.push_back(RvxWaitPort{100 + i, 0, 0});
    }
    EXPECT_EQ(rvxWaitPorts(list.data(), kLines, 0), 0);
    for (int32_t last : {kLines - 1, 3}) {
        ASSERT_EQ(send(peers[last], "x", 1, 0), 1);
        EXPECT_EQ(rvxWaitPorts(list.data(), kLines, 5000), 1) << last;
        for (int32_t i = 0; i < kLines; i++) EXPECT_EQ(list[i].ready, i == last ? 1 : 0) << i;
    }
    for (SOCKET s : peers) closesocket(s);
}

TEST_F(TcpTest, BytesBothWaysInOrder) {
    Connect();
    const std::string out = AllByteValues(4);
    ASSERT_EQ(rvxPutBuffer(kPort, out.data(), static_cast<int32_t>(out.size())), static_cast<int32_t>(out.size()));
    EXPECT_EQ(rvxPutChar(kPort, -1), 0xFF);
    EXPECT_EQ(PeerRead(out.size() + 1), out + "\xFF");
    EXPECT_EQ(rvxGetChar(kPort), RVX_NO_DATA);
    const std::string in = Iota(20000);
    PeerSend(in);
    EXPECT_GT(rvxWait(kPort, 5000), 0);
    EXPECT_EQ(ReadPort(kPort, in.size()), in);
    EXPECT_EQ(rvxRxQue(kPort), 0);
    EXPECT_EQ(rvxCTS(kPort), 0);  // no modem lines
}

TEST_F(TcpTest, ALargePutReturnsAtOnceAndNothingIsLost) {
    Connect();
    // Loopback buffers can take megabytes: put until the socket stops taking and
    // the port's own queue holds the rest, each call returning at once.
    std::string sent;
    while (rvxTxQue(kPort) == 0 && sent.size() < (64u << 20)) {
        const std::string chunk = Iota(1 << 20, sent.size());
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(rvxPutBuffer(kPort, chunk.data(), static_cast<int32_t>(chunk.size())),
                  static_cast<int32_t>(chunk.size()));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        sent += chunk;
    }
    ASSERT_GT(rvxTxQue(kPort), 0);
    // Past the queue's bound the whole call is refused and nothing of it is queued.
    std::string more((4u << 20) + 1, 'm');
    EXPECT_EQ(rvxPutBuffer(kPort, more.data(), static_cast<int32_t>(more.size())), RVX_BUFFERS);
    const std::string got = PeerRead(sent.size(), kPort);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(FirstDifference(got, sent), std::string::npos);
    EXPECT_EQ(rvxTxQue(kPort), 0);
}

TEST_F(TcpTest, PeerClosingIsAHangUpAfterTheLastBytes) {
    Connect();
    PeerSend("last");
    shutdown(peer_, SD_BOTH);
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
    EXPECT_EQ(ReadPort(kPort, 4), "last");
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int32_t r = 0;
    while ((r = rvxWait(kPort, 10)) >= 0 && std::chrono::steady_clock::now() < limit) {
    }
    EXPECT_EQ(r, RVX_IO_ERROR);
    EXPECT_EQ(rvxGetChar(kPort), RVX_IO_ERROR);
    EXPECT_EQ(rvxClose(kPort), 0);
}

TEST_F(TcpTest, RxFlushDropsWhatArrivedAndTxFlushWhatWaits) {
    Connect();
    PeerSend("noise");
    ASSERT_GT(rvxWait(kPort, 5000), 0);
    EXPECT_EQ(rvxRxFlush(kPort), 0);
    EXPECT_EQ(rvxRxQue(kPort), 0);
    PeerSend("x");
    EXPECT_EQ(ReadPort(kPort, 1), "x");
    EXPECT_EQ(rvxTxFlush(kPort), 0);
    EXPECT_EQ(rvxTxQue(kPort), 0);
}

TEST_F(TcpTest, LineSettingsAreCheckedAsOnPosix) {
    Connect();
    struct Case {
        int32_t code, value, answer;
    };
    const std::vector<Case> cases = {
        {RVX_LINE_BAUD, 9600, 9600},        {RVX_LINE_BAUD, 12345, RVX_RANGE},
        {RVX_LINE_DATABITS, 7, 7},          {RVX_LINE_DATABITS, 9, RVX_RANGE},
        {RVX_LINE_PARITY, 4, 4},            {RVX_LINE_PARITY, 5, RVX_RANGE},
        {RVX_LINE_STOPBITS, 2, 2},          {RVX_LINE_STOPBITS, 3, RVX_RANGE},
        {RVX_LINE_FLOW, 2, 2},              {RVX_LINE_FLOW, -1, RVX_RANGE},
        {RVX_SIM_LATENCY_MS, 5, RVX_NOT_SUPPORTED}, {99, 1, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(rvxSetLine(kPort, c.code, c.value), c.answer) << c.code << "=" << c.value;
}

// Each refused name with the account rvxOpenError gives of it: the reason, the
// Windows error number (-1: whatever the system chose) and words of the text.
TEST_F(TcpTest, RefusedDeviceNames) {
    closesocket(listener_);  // nothing listens on its port now
    listener_ = INVALID_SOCKET;
    struct Refused {
        std::string name;
        int32_t reason, error;
        const char *text;
    };
    const char *const notCom = "not a COM port name (COM1..COM256)";
    const std::vector<Refused> refused = {
        {device_, RVX_WHY_REFUSED, WSAECONNREFUSED, ""},
        {"tcp:nosuchhost.invalid:23", RVX_WHY_UNKNOWN_HOST, -1, "host ("},
        {"tcp:127.0.0.1", RVX_WHY_NAME, ERROR_INVALID_NAME, "not tcp:HOST:PORT (no port)"},
        {"tcp::23", RVX_WHY_NAME, ERROR_INVALID_NAME, "(no host)"},
        {"tcp:127.0.0.1:0", RVX_WHY_NAME, ERROR_INVALID_NAME, "1..65535"},
        {"tcp:127.0.0.1:70000", RVX_WHY_NAME, ERROR_INVALID_NAME, "1..65535"},
        {"tcp:127.0.0.1:2x", RVX_WHY_NAME, ERROR_INVALID_NAME, "the port is a number"},
        {"fd:0,1", RVX_WHY_OTHER_SYSTEM, ERROR_NOT_SUPPORTED, "POSIX descriptors"},
        {"fd:3", RVX_WHY_OTHER_SYSTEM, ERROR_NOT_SUPPORTED, "POSIX descriptors"},
        {"/dev/ttyUSB0", RVX_WHY_OTHER_SYSTEM, ERROR_INVALID_NAME, "a POSIX device path"},
        {"", RVX_WHY_NAME, 0, "no device named"},
        {"LPT1", RVX_WHY_NAME, ERROR_INVALID_NAME, notCom},
        {"COM0", RVX_WHY_NAME, ERROR_INVALID_NAME, notCom},
        {"COM999", RVX_WHY_NAME, ERROR_INVALID_NAME, notCom},
        {"COM", RVX_WHY_NAME, ERROR_INVALID_NAME, notCom},
        {"NUL", RVX_WHY_NAME, ERROR_INVALID_NAME, notCom},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(rvxOpen(kPort, r.name.c_str(), 9600), RVX_HARDWARE);
        RvxOpenFailure f{};
        ASSERT_EQ(rvxOpenError(kPort, &f), 0);
        EXPECT_EQ(f.result, RVX_HARDWARE);
        EXPECT_EQ(f.reason, r.reason) << f.text;
        if (r.error >= 0) {
            EXPECT_EQ(f.error, r.error) << f.text;
        }
        EXPECT_NE(f.text[0], '\0');
        EXPECT_NE(std::string(f.text).find(r.text), std::string::npos) << f.text;
    }
    EXPECT_EQ(rvxOpen(kPort, nullptr, 9600), RVX_HARDWARE);
    EXPECT_EQ(rvxClose(kPort), RVX_NOT_OPEN);
}

}  // namespace
