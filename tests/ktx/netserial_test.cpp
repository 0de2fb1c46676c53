// ktx through the network serial servers users run, started here on 127.0.0.1
// in front of a socat pty pair: ser2net with a telnet(rfc2217) accepter and
// with a plain telnet accepter, and pyserial's RFC 2217 PortManager. One ktx
// talks to the server's line name, the other to the far end of the pty pair.
#include <gtest/gtest.h>

#include "rvx32.h"
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

using namespace ktxtest;

namespace {

enum Server { kSer2netRfc2217, kSer2netTelnet, kPyserial };

// A TCP socket bound to a free port of 127.0.0.1 (the kernel's choice), and
// listening when asked.
int BoundSocket(bool listening, uint16_t *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (listening) listen(s, 1);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A port nothing listens on now.
int FreePort() {
    uint16_t port = 0;
    close(BoundSocket(false, &port));
    return port;
}

// Whether something holds the port: found by trying to bind it, since a probe
// connection would be a client to the server (ser2net then holds the device a
// moment after it, and refuses the next).
bool Listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    return taken;
}

// pyserial's server side over a pty, bound to 127.0.0.1, one client after
// another. A pty has no modem lines: they are left alone, as ser2net does.
const char kPyserialServer[] = R"(
import socket, sys, threading, serial, serial.rfc2217
class Pty(serial.Serial):
    def _update_dtr_state(self): pass
    def _update_rts_state(self): pass
    cts = dsr = ri = cd = property(lambda self: False)
class Conn:  # PortManager writes its answers with write()
    def __init__(self, sock): self.sock = sock
    def write(self, data): self.sock.sendall(data)
ser = Pty(sys.argv[1], 115200, timeout=0.05)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', int(sys.argv[2])))
srv.listen(1)
while True:
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pm = serial.rfc2217.PortManager(ser, Conn(conn))
    alive = [True]
    def reader():
        while alive[0]:
            data = ser.read(ser.in_waiting or 1)
            if data:
                try: conn.sendall(b''.join(pm.escape(data)))
                except OSError: break
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    while True:
        try: data = conn.recv(65536)
        except OSError: data = b''
        if not data: break
        ser.write(b''.join(pm.filter(data)))
    alive[0] = False
    t.join()
    conn.close()
)";

// The device (a socat pty pair) and a server in front of its end "dev"; the
// other end, "app", is the far line.
class NetSerial {
  public:
    explicit NetSerial(Server kind) {
        socat_ = Spawn({"socat", "pty,raw,echo=0,link=" + (dir_ / "dev"), "pty,raw,echo=0,link=" + (dir_ / "app")},
                       -1, -1, -1);
        for (int i = 0; i < 200 && !(Exists(dir_ / "dev") && Exists(dir_ / "app")); i++) usleep(10000);
        port_ = FreePort();
        if (kind == kPyserial) {
            WriteFile(dir_ / "server.py", kPyserialServer);
            server_ = Spawn({"/usr/bin/python3", dir_ / "server.py", dir_ / "dev", std::to_string(port_)}, -1, -1, -1);
        } else {
            std::string accepter = kind == kSer2netRfc2217 ? "telnet(rfc2217)" : "telnet";
            WriteFile(dir_ / "ser2net.yaml", "connection: &c1\n  accepter: " + accepter + ",tcp,127.0.0.1," +
                                                 std::to_string(port_) + "\n  connector: serialdev," + (dir_ / "dev") +
                                                 ",115200n81,local\n");
            server_ = Spawn({"ser2net", "-n", "-d", "-c", dir_ / "ser2net.yaml"}, -1, -1, -1);
        }
        for (int i = 0; i < 500 && !Listening(port_); i++) usleep(10000);
        scheme_ = kind == kSer2netTelnet ? "telnet://" : "rfc2217://";
    }
    ~NetSerial() {
        for (pid_t p : {server_, socat_}) {
            kill(p, SIGTERM);
            WaitChild(p, 5000);
        }
    }
    std::string Line() const { return scheme_ + "127.0.0.1:" + std::to_string(port_); }
    // The server goes away: its clients see their connection close.
    void StopServer() {
        kill(server_, SIGTERM);
        WaitChild(server_, 5000);
    }
    std::string Far() const { return dir_ / "app"; }
    std::string Device() const { return dir_ / "dev"; }

  private:
    TempDir dir_;
    pid_t socat_ = -1, server_ = -1;
    int port_ = 0;
    std::string scheme_;
};

// The receiving and the sending ktx of one transfer of src/f.bin into out.
struct Commands {
    std::vector<std::string> Recv, Send;
};
Commands TransferCommands(const char *protocol, const std::string &sendLine, const std::string &recvLine,
                          const TempDir &src, const TempDir &out) {
    Commands c;
    c.Recv = {KtxPath(), "recv", "-P", protocol, "-l", recvLine};
    if (std::string(protocol).rfind("xmodem", 0) == 0) c.Recv.push_back(out / "f.bin");
    else c.Recv.insert(c.Recv.end(), {"-d", out.Path()});
    c.Send = {KtxPath(), "send", "-P", protocol, "-l", sendLine, src / "f.bin"};
    return c;
}

bool HavePeers(Server kind, std::string *missing) {
    if (!Have("socat")) *missing = "socat";
    else if (kind != kPyserial && !Have("ser2net")) *missing = "ser2net";
    else if (kind == kPyserial && system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") != 0)
        *missing = "python3-serial";
    return missing->empty();
}

struct NetCase {
    const char *Label;
    Server Kind;
    const char *Protocol;
    bool NetSends; // the ktx on the server's line name sends
};
void PrintTo(const NetCase &c, std::ostream *os) { *os << c.Label; }

const NetCase kNetCases[] = {
    {"Rfc2217XmodemSend", kSer2netRfc2217, "xmodem", true},
    {"Rfc2217Xmodem1kRecv", kSer2netRfc2217, "xmodem-1k", false},
    {"Rfc2217YmodemSend", kSer2netRfc2217, "ymodem", true},
    {"Rfc2217YmodemRecv", kSer2netRfc2217, "ymodem", false},
    {"Rfc2217YmodemGSend", kSer2netRfc2217, "ymodem-g", true},
    {"Rfc2217YmodemGRecv", kSer2netRfc2217, "ymodem-g", false},
    {"Rfc2217ZmodemSend", kSer2netRfc2217, "zmodem", true},
    {"Rfc2217ZmodemRecv", kSer2netRfc2217, "zmodem", false},
    {"TelnetXmodem1kSend", kSer2netTelnet, "xmodem-1k", true},
    {"TelnetYmodemGRecv", kSer2netTelnet, "ymodem-g", false},
    {"TelnetZmodemSend", kSer2netTelnet, "zmodem", true},
    {"TelnetZmodemRecv", kSer2netTelnet, "zmodem", false},
    {"PyserialXmodem1kRecv", kPyserial, "xmodem-1k", false},
    {"PyserialYmodemSend", kPyserial, "ymodem", true},
    {"PyserialYmodemGRecv", kPyserial, "ymodem-g", false},
    {"PyserialZmodemSend", kPyserial, "zmodem", true},
    {"PyserialZmodemRecv", kPyserial, "zmodem", false},
};

class NetSerialTransfer : public ::testing::TestWithParam<NetCase> {};

TEST_P(NetSerialTransfer, FileArrivesIdentical) {
    const NetCase &c = GetParam();
    std::string missing;
    if (!HavePeers(c.Kind, &missing)) GTEST_SKIP() << missing << " is not installed";
    NetSerial net(c.Kind);
    TempDir src, out;
    // Every byte value, long runs of 0xFF (IAC) and CR NUL / CR LF pairs.
    std::string data = RandomBytes(20000, 7);
    for (int i = 0; i < 256; i++) data += static_cast<char>(i);
    data += std::string(5000, '\xff') + std::string("\r\0\r\n\xff\r", 6) + RandomBytes(3000, 8);
    WriteFile(src / "f.bin", data);
    bool xmodem = std::string(c.Protocol).rfind("xmodem", 0) == 0;
    Commands k = c.NetSends ? TransferCommands(c.Protocol, net.Line(), net.Far(), src, out)
                            : TransferCommands(c.Protocol, net.Far(), net.Line(), src, out);
    int errR = open((src / "recv.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errS = open((src / "send.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t r = Spawn(k.Recv, -1, -1, errR);
    pid_t s = Spawn(k.Send, -1, -1, errS);
    close(errR);
    close(errS);
    int sendStatus = WaitChild(s, 60000);
    int recvStatus = WaitChild(r, 60000);
    std::string why = "send:\n" + ReadFile(src / "send.err") + "recv:\n" + ReadFile(src / "recv.err");
    ASSERT_EQ(sendStatus, 0) << why;
    ASSERT_EQ(recvStatus, 0) << why;
    std::string got = ReadFile(out / "f.bin");
    EXPECT_TRUE(got == (xmodem ? Padded(data) : data)) << "received " << got.size() << " bytes of " << data.size();
}

INSTANTIATE_TEST_SUITE_P(Servers, NetSerialTransfer, ::testing::ValuesIn(kNetCases),
                         [](const ::testing::TestParamInfo<NetCase> &i) { return std::string(i.param.Label); });

speed_t DeviceSpeed(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    tcgetattr(fd, &t);
    close(fd);
    return cfgetospeed(&t);
}

// The speed asked for at open, and later by rvxSetLine, is the device's.
TEST(NetSerialSpeed, ReachesTheDevice) {
    for (Server kind : {kSer2netRfc2217, kPyserial}) {
        SCOPED_TRACE(kind == kPyserial ? "pyserial" : "ser2net");
        std::string missing;
        if (!HavePeers(kind, &missing)) GTEST_SKIP() << missing << " is not installed";
        NetSerial net(kind);
        ASSERT_EQ(rvxOpen(3, net.Line().c_str(), 9600), 0);
        EXPECT_EQ(DeviceSpeed(net.Device()), B9600);
        EXPECT_EQ(rvxSetLine(3, RVX_LINE_BAUD, 57600), 57600);
        EXPECT_EQ(DeviceSpeed(net.Device()), B57600);
        EXPECT_EQ(rvxSetLine(3, RVX_LINE_FLOW, 0), 0); // left unanswered in front of a pty: no failure
        EXPECT_EQ(rvxClose(3), 0);
    }
}

// The open goes on as soon as the server has answered. ser2net sends its own
// requests and its answers at once; when they are all in before the line's
// first read (a client slower than the server: seen under strace), an open that
// went on to wait for more after reading them sat out the round's 3 s deadline,
// as a quiet device sends nothing to end the wait.
TEST(NetSerialOpen, GoesOnOnceTheServerHasAnswered) {
    for (Server kind : {kSer2netRfc2217, kSer2netTelnet}) {
        SCOPED_TRACE(kind == kSer2netTelnet ? "telnet" : "rfc2217");
        std::string missing;
        if (!HavePeers(kind, &missing)) GTEST_SKIP() << missing << " is not installed";
        for (int round = 0; round < 3; round++) {
            NetSerial net(kind);
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(rvxOpen(3, net.Line().c_str(), 115200), 0);
            auto took = std::chrono::steady_clock::now() - start;
            // Well under the deadline, however loaded the machine: the fault is 3 s.
            EXPECT_LT(took, std::chrono::milliseconds(1500))
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            rvxClose(3);
        }
    }
}

// A network serial server played here that goes away in the middle of a
// transfer: on 127.0.0.1 it speaks Telnet with COM-PORT-OPTION (agrees to every
// option the client asks for, confirms every command with the value asked) to
// the ktx on the rfc2217:// line, and relays data to and from the other ktx over
// a socket pair (its "-" line). Once `cutAfter` data bytes have gone the
// transfer's way, it closes the connection and the socket pair at once.
class DroppingServer {
  public:
    DroppingServer() {
        listen_ = BoundSocket(true, &port_);
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
    }
    ~DroppingServer() {
        for (int fd : {listen_, conn_, pair_[0], pair_[1]})
            if (fd >= 0) close(fd);
    }
    std::string Line() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    int FarEnd() const { return pair_[1]; } // the other ktx's standard input and output
    void ParentDoneWithFarEnd() {
        close(pair_[1]);
        pair_[1] = -1;
    }

    // Relays until the cut (or until timeoutMs); the data bytes that went the
    // transfer's way: towards the far ktx when netSends, else towards the network.
    size_t Run(bool netSends, size_t cutAfter, int timeoutMs) {
        size_t relayed = 0;
        for (int waited = 0; relayed < cutAfter && waited < timeoutMs;) {
            pollfd p[2] = {{conn_ >= 0 ? conn_ : listen_, POLLIN, 0}, {pair_[0], POLLIN, 0}};
            int n = poll(p, 2, 10);
            if (n == 0) waited += 10;
            if (n <= 0) continue;
            char buf[4096];
            if (p[0].revents && conn_ < 0) {
                conn_ = accept(listen_, nullptr, nullptr);
            } else if (p[0].revents) {
                ssize_t got = recv(conn_, buf, sizeof buf, 0);
                if (got <= 0) break;
                std::string data = FromClient(buf, static_cast<size_t>(got));
                if (netSends) relayed += data.size();
                Send(pair_[0], data);
            }
            if (p[1].revents) {
                ssize_t got = recv(pair_[0], buf, sizeof buf, 0);
                if (got <= 0) break;
                if (!netSends) relayed += static_cast<size_t>(got);
                std::string out;
                for (ssize_t i = 0; i < got; i++) {
                    out += buf[i];
                    if (static_cast<uint8_t>(buf[i]) == 0xFF) out += buf[i];
                }
                if (conn_ >= 0) Send(conn_, out);
            }
        }
        for (int *fd : {&conn_, &pair_[0]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        return relayed;
    }

  private:
    static void Send(int fd, const std::string &bytes) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // The client's bytes: data out (IAC IAC undone), answers sent on the way.
    std::string FromClient(const char *in, size_t n) {
        enum { kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253, kDont = 254 };
        std::string data;
        for (size_t i = 0; i < n; i++) {
            uint8_t c = static_cast<uint8_t>(in[i]);
            switch (state_) {
            case 0: if (c == kIac) state_ = 1; else data += static_cast<char>(c); break;
            case 1:
                if (c == kIac) { data += '\xff'; state_ = 0; }
                else if (c >= kWill && c <= kDont) { verb_ = c; state_ = 2; }
                else if (c == kSb) { sub_.clear(); state_ = 3; }
                else state_ = 0;
                break;
            case 2: // WILL x: DO x; DO x: WILL x; WONT and DONT need no answer here
                if (verb_ == kWill || verb_ == kDo)
                    Send(conn_, {static_cast<char>(kIac), static_cast<char>(verb_ == kWill ? kDo : kWill),
                                 static_cast<char>(c)});
                state_ = 0;
                break;
            case 3: if (c == kIac) state_ = 4; else sub_ += static_cast<char>(c); break;
            case 4:
                if (c == kIac) { sub_ += '\xff'; state_ = 3; break; }
                state_ = 0;
                if (c == kSe && sub_.size() >= 2 && static_cast<uint8_t>(sub_[0]) == 44) {
                    // COM-PORT-OPTION: the server's answer is the command plus 100, same value.
                    std::string answer = {static_cast<char>(kIac), static_cast<char>(kSb), sub_[0],
                                          static_cast<char>(static_cast<uint8_t>(sub_[1]) + 100)};
                    for (size_t k = 2; k < sub_.size(); k++) {
                        answer += sub_[k];
                        if (static_cast<uint8_t>(sub_[k]) == 0xFF) answer += sub_[k];
                    }
                    Send(conn_, answer + std::string{static_cast<char>(kIac), static_cast<char>(kSe)});
                }
                break;
            }
        }
        return data;
    }
    int listen_ = -1, conn_ = -1;
    int pair_[2] = {-1, -1};
    uint16_t port_ = 0;
    int state_ = 0;
    uint8_t verb_ = 0;
    std::string sub_;
};

struct DropCase {
    const char *Label;
    const char *Protocol;
    bool NetSends; // the ktx on the rfc2217:// line sends
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.Label; }

const DropCase kDropCases[] = {
    {"Xmodem1kSend", "xmodem-1k", true}, {"Xmodem1kRecv", "xmodem-1k", false},
    {"YmodemSend", "ymodem", true},      {"YmodemRecv", "ymodem", false},
    {"YmodemGSend", "ymodem-g", true},   {"YmodemGRecv", "ymodem-g", false},
    {"ZmodemSend", "zmodem", true},      {"ZmodemRecv", "zmodem", false},
};

class ServerDropsMidTransfer : public ::testing::TestWithParam<DropCase> {};

// Both ends fail with the library's hang-up, neither reports success, and the
// receiver keeps the file as far as it came, by its name.
TEST_P(ServerDropsMidTransfer, BothEndsFailAndThePartIsKept) {
    const DropCase &c = GetParam();
    DroppingServer server;
    TempDir src, out;
    std::string data = RandomBytes(300000, 11) + std::string(3000, '\xff') + RandomBytes(300000, 12);
    WriteFile(src / "f.bin", data);
    Commands k = c.NetSends ? TransferCommands(c.Protocol, server.Line(), "-", src, out)
                            : TransferCommands(c.Protocol, "-", server.Line(), src, out);
    int errR = open((src / "recv.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errS = open((src / "send.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int far = server.FarEnd();
    pid_t r = c.NetSends ? Spawn(k.Recv, far, far, errR) : Spawn(k.Recv, -1, -1, errR);
    pid_t s = c.NetSends ? Spawn(k.Send, -1, -1, errS) : Spawn(k.Send, far, far, errS);
    close(errR);
    close(errS);
    server.ParentDoneWithFarEnd();
    const size_t cutAfter = 100000;
    size_t relayed = server.Run(c.NetSends, cutAfter, 30000);
    int sendStatus = WaitChild(s, 30000);
    int recvStatus = WaitChild(r, 30000);
    std::string sendErr = ReadFile(src / "send.err"), recvErr = ReadFile(src / "recv.err");
    std::string why = "send:\n" + sendErr + "recv:\n" + recvErr;
    ASSERT_GE(relayed, cutAfter) << why;
    EXPECT_EQ(sendStatus, 1) << why;
    EXPECT_EQ(recvStatus, 1) << why;
    // The end on the network line reads the hang-up as the library's I/O error.
    EXPECT_NE((c.NetSends ? sendErr : recvErr).find("I/O Error"), std::string::npos) << why;
    EXPECT_NE(recvErr.find("partial file kept: "), std::string::npos) << why;
    std::string got = ReadFile(out / "f.bin");
    EXPECT_GT(got.size(), 0u);
    EXPECT_LE(got.size(), relayed);
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "the part kept is not the file's first " << got.size()
                                                       << " bytes";
    EXPECT_EQ(ListDir(out.Path()).size(), 1u) << "no temporary file left beside it";
}

INSTANTIATE_TEST_SUITE_P(Rfc2217, ServerDropsMidTransfer, ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase> &i) { return std::string(i.param.Label); });

} // namespace
