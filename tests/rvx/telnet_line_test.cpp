// telnet:// and rfc2217:// lines against a Telnet server scripted here, on
// 127.0.0.1: each case is one way a server behaves (agreeable, refusing
// COM-PORT-OPTION, silent, refusing the speed, splitting what it sends, hanging
// up), and what the line must make of it.
#include "support.h"

#include "telnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace rvx;

namespace {

struct ServerScript {
    bool refuseComPort = false;
    bool silent = false;         // accepts and never answers
    int32_t baudAnswer = -1;     // answer SET-BAUDRATE with this instead of the value asked
    std::string sendAfterOpen;   // raw Telnet bytes, once the line is set, one byte per segment
    bool closeAfterSend = false;
};

// A minimal server end: agrees to what the client asks (unless told not to),
// echoes each COM-PORT command's value back as its answer, and keeps the data
// bytes the client sent (undoubled) in `received`.
class ScriptedServer {
  public:
    explicit ScriptedServer(ServerScript s) : script_(std::move(s)) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 1);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        Stop();
        close(listen_);
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string Name(const char *scheme) const { return std::string(scheme) + "127.0.0.1:" + std::to_string(port_); }
    std::string received;
    bool sawPurgeReceive = false;

  private:
    void Send(int fd, std::initializer_list<uint8_t> b) {
        std::string s(b.begin(), b.end());
        if (send(fd, s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
    }
    void Run() {
        pollfd p{listen_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 50) == 0) {
        }
        if (stop_) return;
        int fd = accept(listen_, nullptr, nullptr);
        int state = 0;
        uint8_t verb = 0;
        std::string sub;
        bool sent = false;
        while (!stop_) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            if (script_.silent) continue;
            for (ssize_t i = 0; i < n; i++) {
                uint8_t c = buf[i];
                switch (state) {
                case 0: // data
                    if (c == kTnIac) state = 1; else received += static_cast<char>(c);
                    break;
                case 1: // after IAC
                    if (c == kTnIac) { received += '\xff'; state = 0; }
                    else if (c >= kTnWill && c <= kTnDont) { verb = c; state = 2; }
                    else if (c == kTnSb) { sub.clear(); state = 3; }
                    else state = 0;
                    break;
                case 2: { // option of a negotiation
                    bool refuse = c == kTnComPort && script_.refuseComPort;
                    if (verb == kTnWill) Send(fd, {kTnIac, static_cast<uint8_t>(refuse ? kTnDont : kTnDo), c});
                    if (verb == kTnDo) Send(fd, {kTnIac, kTnWill, c});
                    state = 0;
                    break;
                }
                case 3: // inside SB
                    if (c == kTnIac) state = 4; else sub += static_cast<char>(c);
                    break;
                case 4:
                    if (c == kTnIac) { sub += '\xff'; state = 3; break; }
                    state = 0;
                    if (sub.size() >= 2 && static_cast<uint8_t>(sub[0]) == kTnComPort) Answer(fd, sub, &sent);
                    break;
                }
            }
        }
        close(fd);
    }
    void Answer(int fd, const std::string &sub, bool *sent) {
        uint8_t cmd = static_cast<uint8_t>(sub[1]);
        uint32_t value = 0;
        for (size_t i = 2; i < sub.size(); i++) value = value << 8 | static_cast<uint8_t>(sub[i]);
        if (cmd == kCpPurgeData && value == kCpPurgeReceive) sawPurgeReceive = true;
        if (cmd == kCpSetControl) return; // like ser2net in front of a pty
        if (cmd == kCpSetBaudRate && script_.baudAnswer >= 0) value = static_cast<uint32_t>(script_.baudAnswer);
        uint8_t out[kTelnetCommandMax];
        size_t n = TelnetEncodeComPort(out, sizeof out, static_cast<uint8_t>(cmd + kCpServer), value);
        if (n > 0 && send(fd, out, n, MSG_NOSIGNAL) < 0) return;
        // The last command the open confirms: the line is set, the script's bytes follow.
        if (cmd == kCpSetStopSize && !*sent) {
            *sent = true;
            for (char c : script_.sendAfterOpen) {
                if (send(fd, &c, 1, MSG_NOSIGNAL) < 0) return;
                std::this_thread::sleep_for(std::chrono::microseconds(200)); // one segment each
            }
            if (script_.closeAfterSend) shutdown(fd, SHUT_RDWR);
        }
    }
    ServerScript script_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TelnetLine : public rvxtest::RvxTest {};

struct OpenCase {
    const char *label;
    const char *scheme;
    ServerScript script;
    int32_t baud;
    int32_t result;
    const char *words; // in rvxOpenError's text
};

TEST_F(TelnetLine, OpenFailsClearlyWhenTheServerFallsShort) {
    const OpenCase cases[] = {
        {"refuses COM-PORT-OPTION", "rfc2217://", {true, false, -1, "", false}, 9600, RVX_HARDWARE, "telnet://"},
        {"says nothing", "rfc2217://", {false, true, -1, "", false}, 9600, RVX_HARDWARE, "did not answer"},
        {"says nothing, telnet", "telnet://", {false, true, -1, "", false}, 9600, RVX_HARDWARE, "tcp:"},
        {"refuses the speed", "rfc2217://", {false, false, 115200, "", false}, 9600, RVX_BAUD_RATE, "9600"},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedServer server(c.script);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rvxOpen(1, server.Name(c.scheme).c_str(), c.baud), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)); // bounded, never a hang
        RvxOpenFailure f{};
        rvxOpenError(1, &f);
        EXPECT_NE(std::string(f.text).find(c.words), std::string::npos) << f.text;
        rvxClose(1);
    }
}

// Reads until n bytes came or the line ends (each wait bounded).
std::string ReadBytes(int32_t port, size_t n, int32_t *last) {
    std::string got;
    for (int i = 0; i < 400 && got.size() < n; i++) {
        *last = rvxWait(port, 50);
        if (*last < 0) break;
        char buf[4096];
        int32_t r = rvxGetBuffer(port, buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

TEST_F(TelnetLine, DataAroundASubnegotiationSplitIntoSegments) {
    ServerScript s;
    // "A", IAC IAC, NOTIFY-MODEMSTATE with CTS on and a garbage subnegotiation
    // (unknown option) between data, each byte its own segment.
    s.sendAfterOpen = std::string("A\xff\xff", 3) + "\xff\xfa\x2c\x6b\x10\xff\xf0" + "B" +
                      "\xff\xfa\x63\x01\xff\xff\x02\xff\xf0" + "C";
    ScriptedServer server(s);
    ASSERT_EQ(rvxOpen(1, server.Name("rfc2217://").c_str(), 115200), 0);
    int32_t last = 0;
    EXPECT_EQ(ReadBytes(1, 4, &last), std::string("A\xff" "BC", 4));
    EXPECT_EQ(rvxRxQue(1), 0); // data bytes only
    EXPECT_EQ(rvxCTS(1), 1);
}

TEST_F(TelnetLine, EveryByteValueReachesTheServerUndoubled) {
    ScriptedServer server(ServerScript{});
    ASSERT_EQ(rvxOpen(1, server.Name("rfc2217://").c_str(), 115200), 0);
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    all += std::string(3000, '\xff');
    ASSERT_EQ(rvxPutBuffer(1, all.data(), static_cast<int32_t>(all.size())), static_cast<int32_t>(all.size()));
    for (int i = 0; i < 200 && rvxTxQue(1) > 0; i++) rvxWait(1, 10);
    EXPECT_EQ(rvxTxQue(1), 0);
    EXPECT_EQ(rvxRxFlush(1), 0);
    EXPECT_EQ(rvxSetLine(1, RVX_LINE_BAUD, 9600), 9600);
    EXPECT_EQ(rvxClose(1), 0);
    server.Stop(); // it had read everything before it answered the speed
    EXPECT_EQ(server.received, all);
    EXPECT_TRUE(server.sawPurgeReceive);
}

TEST_F(TelnetLine, ServerClosingIsAHangUpAfterItsData) {
    ServerScript s;
    s.sendAfterOpen = "partial";
    s.closeAfterSend = true;
    ScriptedServer server(s);
    ASSERT_EQ(rvxOpen(1, server.Name("rfc2217://").c_str(), 115200), 0);
    int32_t last = 0;
    EXPECT_EQ(ReadBytes(1, 100, &last), "partial");
    EXPECT_EQ(last, RVX_IO_ERROR);
    EXPECT_EQ(rvxPutChar(1, 'x'), RVX_IO_ERROR);
}

} // namespace
