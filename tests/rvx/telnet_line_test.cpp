// telnet:// and rfc2217:// lines against a Telnet server scripted here, on
// 127.0.0.1: each case is one way a server behaves (agreeable, refusing
// COM-PORT-OPTION, silent, refusing the speed, splitting what it sends, hanging
// up), and what the line must make of it. The 3 s deadlines run on a clock the
// test installs and moves from its own thread while the line waits.
#include "support.h"

#include "telnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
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
    bool ignoreComPort = false;  // agrees to the options, never answers a COM-PORT command
    bool ignoreLater = false;    // answers the open's COM-PORT commands, none after them
    bool answerLate = false;     // holds the answer to the first SET-BAUDRATE after the
                                 // open until the next one comes, then sends both in order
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
        Join();
    }
    // Waits for the server to end on its own: at the client's close.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string Name(const char *scheme) const { return std::string(scheme) + "127.0.0.1:" + std::to_string(port_); }
    std::string received;
    bool sawPurgeReceive = false;
    std::atomic<int> reads{0};    // reads that brought bytes
    std::atomic<int> commands{0}; // COM-PORT commands received
    std::atomic<int> byCommand[kCpPurgeData + 1] = {}; // of them, per client command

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
        std::string sub, held;
        bool sent = false, heldAnswered = false;
        while (!stop_) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reads++;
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
                    if (sub.size() >= 2 && static_cast<uint8_t>(sub[0]) == kTnComPort) {
                        commands++;
                        if (static_cast<uint8_t>(sub[1]) <= kCpPurgeData) byCommand[static_cast<uint8_t>(sub[1])]++;
                        const bool speed = static_cast<uint8_t>(sub[1]) == kCpSetBaudRate;
                        if (script_.answerLate && sent && speed && held.empty()) {
                            held = sub;
                        } else if (script_.answerLate && sent && speed && !heldAnswered) {
                            heldAnswered = true;
                            Answer(fd, held, &sent);
                            Answer(fd, sub, &sent);
                        } else if (!script_.ignoreComPort && !(script_.ignoreLater && sent)) {
                            Answer(fd, sub, &sent);
                        }
                    }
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

// The clock this test installs: moved from the test's thread while another
// thread waits in rvxOpen or rvxSetLine, only ever forward (the component
// holds a clock that steps back still).
std::atomic<uint32_t> g_lineMs{0};
uint32_t LineClock() { return g_lineMs.load(); }

constexpr uint32_t kDeadlineMs = 3000;

class TelnetLine : public rvxtest::RvxTest {
  protected:
    void SetUp() override {
        g_lineMs = 0;
        rvxSetClock(LineClock);
    }
};

// Until done() holds, for at most 5 s of real time (the server is a thread).
template <class F> bool Until(F done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return done();
}

// A call that waits on the clock: it is still waiting a moment before its
// deadline, and returns at once when the clock reaches it (not after 3 s of
// real time), bounded, never a hang: the server's thread is stopped if it does
// not, so its hang-up ends the call.
int32_t ExpireDeadline(std::future<int32_t> &call, ScriptedServer &server) {
    g_lineMs += kDeadlineMs - 1;
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "before its deadline";
    g_lineMs += 1;
    bool prompt = call.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "not at once on the installed clock's deadline";
    bool done = prompt || call.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
    if (!done) server.Stop();
    return call.get();
}

enum Awaits { kAnswers, kFirstBytes, kComPortCommand }; // what the line waits for past its deadline

struct OpenCase {
    const char *label;
    const char *scheme;
    ServerScript script;
    Awaits awaits;
    int32_t baud;
    int32_t result;
    const char *words; // in rvxOpenError's text
};

TEST_F(TelnetLine, OpenFailsClearlyWhenTheServerFallsShort) {
    ServerScript quietComPort;
    quietComPort.ignoreComPort = true;
    const OpenCase cases[] = {
        {"refuses COM-PORT-OPTION", "rfc2217://", {true, false, -1, "", false}, kAnswers, 9600, RVX_HARDWARE,
         "telnet://"},
        {"says nothing", "rfc2217://", {false, true, -1, "", false}, kFirstBytes, 9600, RVX_HARDWARE,
         "did not answer"},
        {"says nothing, telnet", "telnet://", {false, true, -1, "", false}, kFirstBytes, 9600, RVX_HARDWARE, "tcp:"},
        {"never answers a COM-PORT command", "rfc2217://", quietComPort, kComPortCommand, 9600, RVX_HARDWARE,
         "did not confirm the line's speed and framing within 3 s"},
        {"refuses the speed", "rfc2217://", {false, false, 115200, "", false}, kAnswers, 9600, RVX_BAUD_RATE, "9600"},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedServer server(c.script);
        std::string name = server.Name(c.scheme);
        std::future<int32_t> open = std::async(std::launch::async, [&] { return rvxOpen(1, name.c_str(), c.baud); });
        int32_t result = 0;
        if (c.awaits == kAnswers) {
            bool done = open.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
            EXPECT_TRUE(done) << "bounded, never a hang";
            if (!done) server.Stop();
            result = open.get();
        } else {
            // The deadline is read before the first byte of its round goes out.
            ASSERT_TRUE(Until([&] { return c.awaits == kFirstBytes ? server.reads > 0 : server.commands > 0; }));
            result = ExpireDeadline(open, server);
        }
        EXPECT_EQ(result, c.result);
        RvxOpenFailure f{};
        rvxOpenError(1, &f);
        EXPECT_NE(std::string(f.text).find(c.words), std::string::npos) << f.text;
        rvxClose(1);
    }
}

struct LaterSetting {
    const char *label;
    int32_t code;
    int32_t value;
    uint8_t command; // what the line sends for it
};

// Once open, a setting the server leaves unanswered is RVX_TIMEOUT after the
// deadline; the line stays open and keeps moving data.
TEST_F(TelnetLine, LaterSettingUnansweredTimesOut) {
    const LaterSetting settings[] = {
        {"speed", RVX_LINE_BAUD, 9600, kCpSetBaudRate},
        {"data bits", RVX_LINE_DATABITS, 7, kCpSetDataSize},
        {"parity", RVX_LINE_PARITY, 2, kCpSetParity},
        {"stop bits", RVX_LINE_STOPBITS, 2, kCpSetStopSize},
    };
    ServerScript s;
    s.ignoreLater = true;
    ScriptedServer server(s);
    ASSERT_EQ(rvxOpen(1, server.Name("rfc2217://").c_str(), 115200), 0);
    for (const LaterSetting &c : settings) {
        SCOPED_TRACE(c.label);
        // The open's own commands of this kind have all arrived (it waited for their answers).
        int before = server.byCommand[c.command];
        std::future<int32_t> set =
            std::async(std::launch::async, [&] { return rvxSetLine(1, c.code, c.value); });
        ASSERT_TRUE(Until([&] { return server.byCommand[c.command] > before; }));
        EXPECT_EQ(ExpireDeadline(set, server), RVX_TIMEOUT);
    }
    ASSERT_EQ(rvxPutBuffer(1, "\xff" "after", 6), 6);
    ASSERT_TRUE(rvxtest::Eventually(1, [] { return rvxTxQue(1) == 0; }));
    EXPECT_EQ(rvxClose(1), 0);
    server.Join();
    EXPECT_EQ(server.received, std::string("\xff" "after", 6));
}

// A server that answers a setting after its deadline: the late answer, of the
// value asked before, comes just ahead of the next setting's own. That one is
// taken as the next setting's answer, not the late one.
TEST_F(TelnetLine, ALateAnswerIsNotTakenForTheNextSettingsAnswer) {
    ServerScript s;
    s.answerLate = true;
    ScriptedServer server(s);
    ASSERT_EQ(rvxOpen(1, server.Name("rfc2217://").c_str(), 115200), 0);
    int before = server.byCommand[kCpSetBaudRate];
    std::future<int32_t> first = std::async(std::launch::async, [] { return rvxSetLine(1, RVX_LINE_BAUD, 9600); });
    ASSERT_TRUE(Until([&] { return server.byCommand[kCpSetBaudRate] > before; }));
    EXPECT_EQ(ExpireDeadline(first, server), RVX_TIMEOUT);
    EXPECT_EQ(rvxSetLine(1, RVX_LINE_BAUD, 19200), 19200);
    // And the settings after it are answered on time as before.
    EXPECT_EQ(rvxSetLine(1, RVX_LINE_BAUD, 38400), 38400);
    EXPECT_EQ(rvxSetLine(1, RVX_LINE_PARITY, 2), 2);
    EXPECT_EQ(rvxClose(1), 0);
    server.Join();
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
