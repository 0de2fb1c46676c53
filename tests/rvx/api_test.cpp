// The port table and argument checks every kind of line shares: result codes
// for bad, unopened and already open ports, the open arguments, rvxLink and
// rvxSetLine's ranges.
#include "support.h"

#include <climits>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <functional>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace rvxtest;

namespace {

struct Call {
    const char *name;
    std::function<int32_t(int32_t port)> run;
};

std::vector<Call> EveryPortCall() {
    static char buf[4];
    return {
        {"rvxClose", [](int32_t p) { return rvxClose(p); }},
        {"rvxSetLine", [](int32_t p) { return rvxSetLine(p, RVX_LINE_BAUD, 9600); }},
        {"rvxSetLine unknown code", [](int32_t p) { return rvxSetLine(p, 99, 0); }},
        {"rvxWait", [](int32_t p) { return rvxWait(p, 0); }},
        {"rvxCTS", [](int32_t p) { return rvxCTS(p); }},
        {"rvxGetChar", [](int32_t p) { return rvxGetChar(p); }},
        {"rvxGetBuffer", [](int32_t p) { return rvxGetBuffer(p, buf, 4); }},
        {"rvxPutChar", [](int32_t p) { return rvxPutChar(p, 'x'); }},
        {"rvxPutBuffer", [](int32_t p) { return rvxPutBuffer(p, "abcd", 4); }},
        {"rvxRxFlush", [](int32_t p) { return rvxRxFlush(p); }},
        {"rvxRxQue", [](int32_t p) { return rvxRxQue(p); }},
        {"rvxTxFlush", [](int32_t p) { return rvxTxFlush(p); }},
        {"rvxTxQue", [](int32_t p) { return rvxTxQue(p); }},
    };
}

class PortTableTest : public RvxTest {};

TEST_F(PortTableTest, BadAndUnopenedPortsForEveryCall) {
    ASSERT_EQ(rvxLink(0, 255), 0); // the ends of the range are ports like any other
    for (const Call &c : EveryPortCall()) {
        SCOPED_TRACE(c.name);
        for (int32_t bad : {-1, 256, INT32_MIN, INT32_MAX}) EXPECT_EQ(c.run(bad), RVX_BAD_PORT) << bad;
        EXPECT_EQ(c.run(1), RVX_NOT_OPEN);
        EXPECT_EQ(c.run(254), RVX_NOT_OPEN);
    }
    EXPECT_EQ(rvxPutChar(0, 'z'), 'z');
    EXPECT_EQ(rvxGetChar(255), 'z');
}

TEST_F(PortTableTest, OpenChecksThePortBeforeTheDevice) {
    EXPECT_EQ(rvxOpen(-1, nullptr, 9600), RVX_BAD_PORT);
    EXPECT_EQ(rvxOpen(256, "/dev/null", 9600), RVX_BAD_PORT);
    ASSERT_EQ(rvxLink(7, 8), 0);
    EXPECT_EQ(rvxOpen(7, nullptr, 9600), RVX_ALREADY_OPEN);
    EXPECT_EQ(rvxOpen(8, "-", 0), RVX_ALREADY_OPEN);
    EXPECT_EQ(rvxOpen(9, nullptr, 9600), RVX_HARDWARE);
    EXPECT_EQ(rvxOpen(9, "", 9600), RVX_HARDWARE);
    EXPECT_EQ(rvxPutChar(7, 'k'), 'k'); // the failed opens left the link alone
    EXPECT_EQ(rvxGetChar(8), 'k');
}

struct LinkCase {
    const char *name;
    int32_t a, b;
    int32_t expect;
};

TEST_F(PortTableTest, LinkArguments) {
    ASSERT_EQ(rvxLink(10, 11), 0);
    const LinkCase cases[] = {
        {"same port", 4, 4, RVX_BAD_PORT},   {"a below range", -1, 4, RVX_BAD_PORT},
        {"b above range", 4, 256, RVX_BAD_PORT}, {"a open", 10, 4, RVX_ALREADY_OPEN},
        {"b open", 4, 11, RVX_ALREADY_OPEN},  {"both open", 11, 10, RVX_ALREADY_OPEN},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rvxLink(c.a, c.b), c.expect);
        EXPECT_EQ(rvxRxQue(4), RVX_NOT_OPEN); // a refused link opens neither end
    }
    EXPECT_EQ(rvxPutChar(11, 'q'), 'q');
    EXPECT_EQ(rvxGetChar(10), 'q');
}

TEST_F(PortTableTest, BufferArguments) {
    ASSERT_EQ(rvxLink(1, 2), 0);
    char buf[8];
    EXPECT_EQ(rvxGetBuffer(1, buf, -1), RVX_RANGE);
    EXPECT_EQ(rvxGetBuffer(1, nullptr, 1), RVX_RANGE);
    EXPECT_EQ(rvxPutBuffer(1, "x", -1), RVX_RANGE);
    EXPECT_EQ(rvxPutBuffer(1, nullptr, 1), RVX_RANGE);
    EXPECT_EQ(rvxPutBuffer(1, nullptr, 0), 0);
    EXPECT_EQ(rvxPutChar(1, 256), RVX_RANGE);
    EXPECT_EQ(rvxPutChar(1, -129), RVX_RANGE);
    EXPECT_EQ(rvxRxQue(2), 0); // none of the refused calls put anything on the line
    EXPECT_EQ(rvxPutChar(1, 255), 255);
    EXPECT_EQ(rvxPutChar(1, 0), 0);
    EXPECT_EQ(rvxGetBuffer(2, buf, 8), 2);
    EXPECT_EQ(static_cast<uint8_t>(buf[0]), 255);
    EXPECT_EQ(buf[1], 0);
}

// ---------------------------------------------------------------------------
// rvxOpen's device argument.

struct OpenEnv {
    std::string pty;     // a pty slave's path
    int refusedPort = 0; // a TCP port bound on 127.0.0.1 with no listener
    int pipeR = -1, pipeW = -1;
    std::string file;    // a regular file
    std::string fifo;    // a FIFO
};

struct OpenCase {
    const char *name;
    std::function<std::string(const OpenEnv &)> device;
    int32_t baud;
    int32_t expect;
    // What rvxOpenError tells of it: the reason, the system's error number and
    // words its text holds.
    int32_t reason;
    int32_t error;
    const char *text;
};

std::string Fd(const char *format, int a, int b = -1) {
    char s[64];
    snprintf(s, sizeof s, format, a, b);
    return s;
}

constexpr int32_t kOk = RVX_WHY_NONE;
constexpr int32_t kName = RVX_WHY_NAME;
constexpr int32_t kDesc = RVX_WHY_DESCRIPTOR;
constexpr int32_t kAnyError = INT32_MIN; // an error number the case does not fix
const char *const kBadTcp = "not tcp:HOST:PORT";
const char *const kBadFd = "not fd:IN,OUT";

const OpenCase kOpenCases[] = {
    {"pty_115200", [](const OpenEnv &e) { return e.pty; }, 115200, 0, kOk, 0, ""},
    {"pty_50", [](const OpenEnv &e) { return e.pty; }, 50, 0, kOk, 0, ""},
    {"pty_4000000", [](const OpenEnv &e) { return e.pty; }, 4000000, 0, kOk, 0, ""},
    {"pty_12345", [](const OpenEnv &e) { return e.pty; }, 12345, RVX_BAUD_RATE, RVX_WHY_BAUD, EINVAL, "12345 baud"},
    {"pty_0", [](const OpenEnv &e) { return e.pty; }, 0, RVX_BAUD_RATE, RVX_WHY_BAUD, EINVAL, "0 baud"},
    {"pty_negative", [](const OpenEnv &e) { return e.pty; }, -9600, RVX_BAUD_RATE, RVX_WHY_BAUD, EINVAL, "-9600 baud"},
    {"no_such_path", [](const OpenEnv &) { return std::string("/nonexistent/ttyRVX0"); }, 9600, RVX_HARDWARE,
     RVX_WHY_NO_DEVICE, ENOENT, "No such file or directory"},
    {"com_name", [](const OpenEnv &) { return std::string("COM3"); }, 9600, RVX_HARDWARE, RVX_WHY_OTHER_SYSTEM, ENOENT,
     "COM names Windows ports"},
    {"regular_file", [](const OpenEnv &e) { return e.file; }, 9600, RVX_HARDWARE, RVX_WHY_NOT_SERIAL, ENOTTY,
     "not a serial device (a regular file)"},
    {"directory", [](const OpenEnv &) { return std::string("/"); }, 9600, RVX_HARDWARE, RVX_WHY_NOT_SERIAL, ENOTTY,
     "not a serial device (a directory)"},
    {"fifo", [](const OpenEnv &e) { return e.fifo; }, 9600, RVX_HARDWARE, RVX_WHY_NOT_SERIAL, ENOTTY, "(a FIFO)"},
    {"not_a_terminal", [](const OpenEnv &) { return std::string("/dev/null"); }, 9600, RVX_HARDWARE,
     RVX_WHY_NOT_SERIAL, ENOTTY, "not a terminal"},
    {"tcp_refused", [](const OpenEnv &e) { return Fd("tcp:127.0.0.1:%d", e.refusedPort); }, 0, RVX_HARDWARE,
     RVX_WHY_REFUSED, ECONNREFUSED, "Connection refused"},
    // Without a name server here the lookup fails otherwise than "no such
    // name": the reason is the same either way.
    {"tcp_unknown_host", [](const OpenEnv &) { return std::string("tcp:nosuchhost.invalid:23"); }, 0, RVX_HARDWARE,
     RVX_WHY_UNKNOWN_HOST, kAnyError, "host ("},
    {"tcp_no_port", [](const OpenEnv &) { return std::string("tcp:127.0.0.1"); }, 0, RVX_HARDWARE, kName, EINVAL, kBadTcp},
    {"tcp_empty_port", [](const OpenEnv &) { return std::string("tcp:127.0.0.1:"); }, 0, RVX_HARDWARE, kName, EINVAL,
     "(no port)"},
    {"tcp_empty_host", [](const OpenEnv &e) { return Fd("tcp::%d", e.refusedPort); }, 0, RVX_HARDWARE, kName, EINVAL,
     "(no host)"},
    {"tcp_port_0", [](const OpenEnv &) { return std::string("tcp:127.0.0.1:0"); }, 0, RVX_HARDWARE, kName, EINVAL,
     "1..65535"},
    {"tcp_port_65536", [](const OpenEnv &) { return std::string("tcp:127.0.0.1:65536"); }, 0, RVX_HARDWARE, kName,
     EINVAL, "1..65535"},
    {"tcp_port_name", [](const OpenEnv &) { return std::string("tcp:127.0.0.1:telnet"); }, 0, RVX_HARDWARE, kName,
     EINVAL, kBadTcp},
    {"fd_pipe", [](const OpenEnv &e) { return Fd("fd:%d,%d", e.pipeR, e.pipeW); }, 0, 0, kOk, 0, ""},
    {"fd_pipe_any_baud", [](const OpenEnv &e) { return Fd("fd:%d,%d", e.pipeR, e.pipeW); }, 12345, 0, kOk, 0, ""},
    {"fd_reversed", [](const OpenEnv &e) { return Fd("fd:%d,%d", e.pipeW, e.pipeR); }, 0, RVX_HARDWARE, kDesc, EBADF,
     "not open for reading"},
    {"fd_one_read_only", [](const OpenEnv &e) { return Fd("fd:%d", e.pipeR); }, 0, RVX_HARDWARE, kDesc, EBADF,
     "not open for writing"},
    {"fd_not_open", [](const OpenEnv &e) { return Fd("fd:%d,%d", e.pipeR, 900); }, 0, RVX_HARDWARE, kDesc, EBADF,
     "descriptor 900 is not open"},
    {"fd_empty", [](const OpenEnv &) { return std::string("fd:"); }, 0, RVX_HARDWARE, kName, EINVAL, kBadFd},
    {"fd_no_out", [](const OpenEnv &e) { return Fd("fd:%d,", e.pipeR); }, 0, RVX_HARDWARE, kName, EINVAL, kBadFd},
    {"fd_three", [](const OpenEnv &e) { return Fd("fd:%d,%d,1", e.pipeR, e.pipeW); }, 0, RVX_HARDWARE, kName, EINVAL,
     kBadFd},
    {"fd_negative", [](const OpenEnv &e) { return Fd("fd:-1,%d", e.pipeW); }, 0, RVX_HARDWARE, kName, EINVAL, kBadFd},
    {"fd_word", [](const OpenEnv &) { return std::string("fd:stdin"); }, 0, RVX_HARDWARE, kName, EINVAL, kBadFd},
};

class OpenTest : public RvxTest, public ::testing::WithParamInterface<OpenCase> {
  protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        env_.pty = name;
        // Bound but not listening: a connect is refused at once, and no other
        // program can take the port while the test holds it.
        bound_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(bound_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(bound_, reinterpret_cast<sockaddr *>(&a), &len);
        env_.refusedPort = ntohs(a.sin_port);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        env_.pipeR = p[0];
        env_.pipeW = p[1];
        char file[] = "/tmp/rvx_open_XXXXXX";
        int f = mkstemp(file);
        ASSERT_GE(f, 0);
        close(f);
        env_.file = file;
        env_.fifo = env_.file + ".fifo";
        ASSERT_EQ(mkfifo(env_.fifo.c_str(), 0600), 0);
        ASSERT_LT(fcntl(900, F_GETFD), 0);
    }
    void TearDown() override {
        RvxTest::TearDown();
        close(master_);
        close(slave_);
        close(bound_);
        close(env_.pipeR);
        close(env_.pipeW);
        unlink(env_.file.c_str());
        unlink(env_.fifo.c_str());
    }
    int master_ = -1, slave_ = -1, bound_ = -1;
    OpenEnv env_;
};

TEST_P(OpenTest, Result) {
    const OpenCase &c = GetParam();
    std::string device = c.device(env_);
    // An earlier failure on the port is replaced, by a success too.
    ASSERT_EQ(rvxOpen(5, "fd:-2", 0), RVX_HARDWARE);
    EXPECT_EQ(rvxOpen(5, device.c_str(), c.baud), c.expect) << device;
    RvxOpenFailure f{};
    ASSERT_EQ(rvxOpenError(5, &f), 0);
    EXPECT_EQ(f.result, c.expect);
    EXPECT_EQ(f.reason, c.reason);
    if (c.error != kAnyError) {
        EXPECT_EQ(f.error, c.error) << f.text;
    }
    EXPECT_NE(std::string(f.text).find(c.text), std::string::npos) << f.text;
    EXPECT_EQ(c.expect == 0, f.text[0] == '\0') << f.text;
    EXPECT_EQ(f.holderPid, 0);
    if (c.expect == 0) {
        EXPECT_EQ(rvxOpen(5, device.c_str(), c.baud), RVX_ALREADY_OPEN);
        ASSERT_EQ(rvxOpenError(5, &f), 0);
        EXPECT_EQ(f.reason, RVX_WHY_PORT);
        EXPECT_STREQ(f.text, "port 5 is open already");
        EXPECT_EQ(rvxRxQue(5), 0);
        EXPECT_EQ(rvxClose(5), 0);
    } else {
        EXPECT_EQ(rvxRxQue(5), RVX_NOT_OPEN);
    }
}

TEST_F(PortTableTest, OpenErrorArguments) {
    RvxOpenFailure f{};
    EXPECT_EQ(rvxOpenError(-1, &f), RVX_BAD_PORT);
    EXPECT_EQ(rvxOpenError(256, &f), RVX_BAD_PORT);
    EXPECT_EQ(rvxOpenError(3, nullptr), RVX_RANGE);
    // Each port keeps its own account; another port's open leaves it alone.
    EXPECT_EQ(rvxOpen(3, "", 9600), RVX_HARDWARE);
    EXPECT_EQ(rvxOpen(4, "fd:x", 9600), RVX_HARDWARE);
    ASSERT_EQ(rvxOpenError(3, &f), 0);
    EXPECT_EQ(f.result, RVX_HARDWARE);
    EXPECT_EQ(f.reason, RVX_WHY_NAME);
    EXPECT_STREQ(f.text, "no device named");
    ASSERT_EQ(rvxLink(3, 4), 0); // a link is not an open: the account stays
    ASSERT_EQ(rvxOpenError(4, &f), 0);
    EXPECT_EQ(f.reason, RVX_WHY_NAME);
}

INSTANTIATE_TEST_SUITE_P(Rvx, OpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// rvxSetLine: the same codes on every kind of line, with ranges; the
// simulation codes only on a virtual one.

struct LineCase {
    int32_t code;
    int32_t value;
    int32_t onVirtual;    // expected result on a virtual line
    int32_t onDescriptor; // on a pipe (fd:), where nothing is applied
};

constexpr int32_t R = RVX_RANGE;
constexpr int32_t NS = RVX_NOT_SUPPORTED;

const LineCase kLineCases[] = {
    {RVX_LINE_BAUD, 0, 0, R},           {RVX_LINE_BAUD, 9600, 9600, 9600},
    {RVX_LINE_BAUD, 12345, 12345, R},   {RVX_LINE_BAUD, 4000000, 4000000, 4000000},
    {RVX_LINE_BAUD, 4000001, R, R},     {RVX_LINE_BAUD, -1, R, R},
    {RVX_LINE_DATABITS, 4, R, R},       {RVX_LINE_DATABITS, 5, 5, 5},
    {RVX_LINE_DATABITS, 8, 8, 8},       {RVX_LINE_DATABITS, 9, R, R},
    {RVX_LINE_PARITY, -1, R, R},        {RVX_LINE_PARITY, 4, 4, 4},
    {RVX_LINE_PARITY, 5, R, R},         {RVX_LINE_STOPBITS, 0, R, R},
    {RVX_LINE_STOPBITS, 2, 2, 2},       {RVX_LINE_STOPBITS, 3, R, R},
    {RVX_LINE_FLOW, 2, 2, 2},           {RVX_LINE_FLOW, 3, R, R},
    {RVX_SIM_LATENCY_MS, 0, 0, NS},     {RVX_SIM_LATENCY_MS, 3600000, 3600000, NS},
    {RVX_SIM_LATENCY_MS, -1, R, NS},    {RVX_SIM_LATENCY_MS, 3600001, R, NS},
    {RVX_SIM_CORRUPT_PPM, 1000000, 1000000, NS}, {RVX_SIM_CORRUPT_PPM, 1000001, R, NS},
    {RVX_SIM_DROP_PPM, -1, R, NS},      {RVX_SIM_DROP_PPM, 0, 0, NS},
    {RVX_SIM_INSERT_PPM, 500, 500, NS}, {RVX_SIM_INSERT_PPM, INT32_MAX, R, NS},
    {RVX_SIM_SEED, -5, -5, NS},         {RVX_SIM_SEED, INT32_MAX, INT32_MAX, NS},
    {RVX_SIM_CTS, 0, 0, NS},            {RVX_SIM_CTS, 2, R, NS},
    {0, 0, -1, -1},                     {6, 0, -1, -1},
    {9, 0, -1, -1},                     {16, 1, -1, -1},
    {-1, 0, -1, -1},
};

class SetLineTest : public RvxTest {};

TEST_F(SetLineTest, RangesOnVirtualAndDescriptorLines) {
    ASSERT_EQ(rvxLink(0, 1), 0);
    int p[2], q[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(q), 0);
    std::string device = Fd("fd:%d,%d", p[0], q[1]);
    ASSERT_EQ(rvxOpen(2, device.c_str(), 0), 0);
    for (const LineCase &c : kLineCases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " value " << c.value);
        EXPECT_EQ(rvxSetLine(0, c.code, c.value), c.onVirtual);
        EXPECT_EQ(rvxSetLine(2, c.code, c.value), c.onDescriptor);
    }
    // Still a working line after all that (faults off again, unpaced).
    rvxSetLine(0, RVX_SIM_CORRUPT_PPM, 0);
    rvxSetLine(0, RVX_SIM_INSERT_PPM, 0);
    rvxSetLine(0, RVX_LINE_BAUD, 0);
    rvxSetLine(0, RVX_SIM_LATENCY_MS, 0);
    EXPECT_EQ(rvxPutChar(0, 'v'), 'v');
    EXPECT_EQ(rvxGetChar(1), 'v');
    rvxClose(2);
    for (int fd : {p[0], p[1], q[0], q[1]}) close(fd);
}

// ---------------------------------------------------------------------------
// fd: borrows the program's descriptors.

TEST_F(SetLineTest, FdLeavesDescriptorsOpenAndRestoresTheirFlags) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    SetNonBlocking(out[1]); // the program's own choice for this one
    std::string device = Fd("fd:%d,%d", in[0], out[1]);
    ASSERT_EQ(rvxOpen(3, device.c_str(), 0), 0);
    EXPECT_TRUE(fcntl(in[0], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(rvxClose(3), 0);
    EXPECT_FALSE(fcntl(in[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(out[1], F_GETFL) & O_NONBLOCK);
    // Both still open and still the same pipes.
    EXPECT_EQ(write(in[1], "i", 1), 1);
    char c = 0;
    EXPECT_EQ(read(in[0], &c, 1), 1);
    EXPECT_EQ(c, 'i');
    EXPECT_EQ(write(out[1], "o", 1), 1);
    EXPECT_EQ(read(out[0], &c, 1), 1);
    EXPECT_EQ(c, 'o');
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

} // namespace
