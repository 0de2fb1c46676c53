// The same behaviour on every descriptor line: a pty pair made here with
// openpty(), a TCP connection to a listener on 127.0.0.1, two pipes (fd:IN,OUT)
// and a socketpair (fd:N). The test holds the peer end of each.
#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rvxtest;

namespace {

constexpr int32_t kPort = 42;

// The test's end of one line, and how to hang it up.
struct Line {
    int peerIn = -1;   // the test reads what the port sends here
    int peerOut = -1;  // and writes what the port receives here
    int kernelIn = -1; // FIONREAD on this shows what the kernel holds for the port
    std::vector<int> close; // the test's descriptors, closed after the port
};

struct Transport {
    const char *name;
    bool (*open)(Line *line); // opens kPort and fills in line
    void (*hangUp)(Line *line);
    bool keepsBytesAcrossHangUp; // bytes in the kernel when the peer goes survive it
};

void CloseFd(Line *line, int *fd) {
    for (int &c : line->close)
        if (c == *fd) c = -1;
    close(*fd);
    *fd = -1;
}

// --- pty: the port opens the slave by its path; the test keeps the master
// (and its own slave descriptor, to look at the slave's input queue).

bool OpenPty(Line *line) {
    int master, slave;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    line->close = {master, slave};
    SetNonBlocking(master);
    line->peerIn = line->peerOut = master;
    line->kernelIn = slave;
    return rvxOpen(kPort, name, 115200) == 0;
}

void HangUpPty(Line *line) {
    CloseFd(line, &line->peerOut); // the master: the slave is hung up
    line->peerIn = -1;
}

// --- tcp: a listener on 127.0.0.1, port 0; the port connects, the test accepts.

// The port's own socket: the one whose local address is the peer's remote one.
int FindSocketByLocalPort(int notThis, uint16_t port) {
    for (int fd = 3; fd < 1024; fd++) {
        if (fd == notThis) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

bool OpenTcpLine(Line *line) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    std::string device = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (rvxOpen(kPort, device.c_str(), 0) != 0) return false;
    int peer = accept(listener, nullptr, nullptr);
    close(listener);
    if (peer < 0) return false;
    SetNonBlocking(peer);
    line->close = {peer};
    line->peerIn = line->peerOut = peer;
    sockaddr_in remote{};
    len = sizeof remote;
    getpeername(peer, reinterpret_cast<sockaddr *>(&remote), &len);
    line->kernelIn = FindSocketByLocalPort(peer, ntohs(remote.sin_port));
    return line->kernelIn >= 0;
}

void HangUpSocket(Line *line) {
    CloseFd(line, &line->peerOut);
    line->peerIn = -1;
}

// --- two pipes: fd:IN,OUT.

bool OpenPipes(Line *line) {
    int toPort[2], fromPort[2];
    if (pipe(toPort) != 0 || pipe(fromPort) != 0) return false;
    line->close = {toPort[0], toPort[1], fromPort[0], fromPort[1]};
    line->peerOut = toPort[1];
    line->peerIn = fromPort[0];
    line->kernelIn = toPort[0];
    SetNonBlocking(line->peerOut);
    SetNonBlocking(line->peerIn);
    std::string device = "fd:" + std::to_string(toPort[0]) + "," + std::to_string(fromPort[1]);
    return rvxOpen(kPort, device.c_str(), 0) == 0;
}

// The peer program exits: both of its ends close.
void HangUpPipes(Line *line) {
    CloseFd(line, &line->peerOut);
    CloseFd(line, &line->peerIn);
}

// --- a socketpair: fd:N, one descriptor both ways.

bool OpenSocketPair(Line *line) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    line->close = {sv[0], sv[1]};
    SetNonBlocking(sv[1]);
    line->peerIn = line->peerOut = sv[1];
    line->kernelIn = sv[0];
    return rvxOpen(kPort, ("fd:" + std::to_string(sv[0])).c_str(), 0) == 0;
}

const Transport kTransports[] = {
    {"pty", OpenPty, HangUpPty, false},
    {"tcp", OpenTcpLine, HangUpSocket, true},
    {"pipes", OpenPipes, HangUpPipes, true},
    {"socketpair", OpenSocketPair, HangUpSocket, true},
};

class StreamTest : public RvxTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override { ASSERT_TRUE(GetParam().open(&line_)) << GetParam().name; }
    void TearDown() override {
        RvxTest::TearDown();
        for (int fd : line_.close)
            if (fd >= 0) close(fd);
    }

    // Puts bytes until the port queues some itself and then until the queue is
    // at its bound; returns how many were taken.
    size_t FillUntilRefused() {
        size_t sent = 0;
        const size_t chunk = 64 * 1024;
        for (int calls = 0; calls < 2048; calls++) {
            std::string block = Iota(chunk, sent);
            int32_t before = rvxTxQue(kPort);
            int32_t r = rvxPutBuffer(kPort, block.data(), static_cast<int32_t>(chunk));
            if (r == RVX_BUFFERS) {
                EXPECT_GE(before, 1 << 20);
                EXPECT_EQ(rvxTxQue(kPort), before) << "a refused call queued part of its bytes";
                return sent;
            }
            EXPECT_EQ(r, static_cast<int32_t>(chunk));
            if (r != static_cast<int32_t>(chunk)) return sent;
            sent += chunk;
        }
        ADD_FAILURE() << "the transmit queue never filled";
        return sent;
    }

    // Reads everything the port sends until `total` bytes came, checking each
    // against the pattern; lets the port write out its queue meanwhile.
    size_t DrainPeer(size_t total, size_t *firstBad) {
        size_t got = 0;
        *firstBad = SIZE_MAX;
        std::vector<char> buf(1 << 16);
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got < total && std::chrono::steady_clock::now() < limit) {
            ssize_t r = read(line_.peerIn, buf.data(), buf.size());
            if (r > 0) {
                for (ssize_t i = 0; i < r; i++)
                    if (*firstBad == SIZE_MAX && static_cast<uint8_t>(buf[i]) != Pattern(got + i)) *firstBad = got + i;
                got += static_cast<size_t>(r);
            } else {
                rvxWait(kPort, 1); // writes out while it waits
            }
        }
        return got;
    }

    Line line_;
};

TEST_P(StreamTest, EveryByteValueBothWays) {
    std::string in = AllByteValues(4), out = AllByteValues(4) + Iota(3000);
    ASSERT_TRUE(WriteAll(line_.peerOut, in));
    EXPECT_EQ(ReadPort(kPort, in.size()), in);
    ASSERT_EQ(rvxPutBuffer(kPort, out.data(), static_cast<int32_t>(out.size())), static_cast<int32_t>(out.size()));
    for (char c : std::string("\x11\x13\r\n\x04\x03")) EXPECT_EQ(rvxPutChar(kPort, c), static_cast<uint8_t>(c));
    out += "\x11\x13\r\n\x04\x03";
    std::string got;
    ASSERT_TRUE(Eventually(kPort, [&] {
        got += ReadFd(line_.peerIn, out.size() - got.size(), 0);
        return got.size() >= out.size();
    }));
    EXPECT_EQ(got, out);
    EXPECT_EQ(rvxTxQue(kPort), 0);
}

TEST_P(StreamTest, IdleLineAnswersAtOnce) {
    EXPECT_EQ(rvxGetChar(kPort), RVX_NO_DATA);
    char c;
    EXPECT_EQ(rvxGetBuffer(kPort, &c, 1), 0);
    EXPECT_EQ(rvxRxQue(kPort), 0);
    EXPECT_EQ(rvxTxQue(kPort), 0);
    EXPECT_EQ(rvxWait(kPort, 0), 0);
    EXPECT_EQ(rvxCTS(kPort), 0); // no modem lines on any of these
}

TEST_P(StreamTest, RxQueCountsWhatTheKernelHolds) {
    ASSERT_TRUE(WriteAll(line_.peerOut, Iota(37)));
    ASSERT_TRUE(KernelHolds(line_.kernelIn, 37));
    EXPECT_EQ(rvxRxQue(kPort), 37); // in one call, without a wait first
    EXPECT_EQ(rvxGetChar(kPort), Pattern(0));
    EXPECT_EQ(rvxRxQue(kPort), 36);
    char buf[64];
    EXPECT_EQ(rvxGetBuffer(kPort, buf, 64), 36);
    EXPECT_EQ(std::string(buf, 36), Iota(36, 1));
}

TEST_P(StreamTest, WaitReturnsWhenInputComes) {
    ASSERT_TRUE(WriteAll(line_.peerOut, "ping"));
    int32_t n = 0;
    auto start = std::chrono::steady_clock::now();
    while (n < 4 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) n = rvxWait(kPort, 5000);
    EXPECT_EQ(n, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_P(StreamTest, RxFlushDiscardsTheKernelsBytesToo) {
    ASSERT_TRUE(WriteAll(line_.peerOut, "early"));
    EXPECT_EQ(ReadPort(kPort, 2), "ea"); // "rly" may now be in the port's buffer
    ASSERT_TRUE(WriteAll(line_.peerOut, "stale"));
    ASSERT_TRUE(KernelHolds(line_.kernelIn, 5));
    EXPECT_EQ(rvxRxFlush(kPort), 0);
    EXPECT_EQ(rvxRxQue(kPort), 0);
    ASSERT_TRUE(WriteAll(line_.peerOut, "fresh"));
    EXPECT_EQ(ReadPort(kPort, 5), "fresh");
}

TEST_P(StreamTest, StalledPeerLosesNothing) {
    size_t sent = FillUntilRefused();
    ASSERT_GT(sent, 0u);
    EXPECT_GT(rvxTxQue(kPort), 0);
    size_t firstBad;
    EXPECT_EQ(DrainPeer(sent, &firstBad), sent);
    EXPECT_EQ(firstBad, SIZE_MAX) << "byte " << firstBad << " of " << sent;
    EXPECT_EQ(rvxTxQue(kPort), 0);
    // And the line goes on as before.
    EXPECT_EQ(rvxPutChar(kPort, 'E'), 'E');
    EXPECT_EQ(ReadFd(line_.peerIn, 1), "E");
}

TEST_P(StreamTest, TxFlushDropsTheQueue) {
    size_t sent = FillUntilRefused();
    ASSERT_GT(rvxTxQue(kPort), 0);
    EXPECT_EQ(rvxTxFlush(kPort), 0);
    EXPECT_EQ(rvxTxQue(kPort), 0);
    EXPECT_EQ(rvxPutChar(kPort, 'Z'), 'Z');
    // What the kernel had already taken still comes, then the Z, nothing else.
    std::string tail;
    size_t got = 0;
    std::vector<char> buf(1 << 16);
    ASSERT_TRUE(Eventually(kPort, [&] {
        ssize_t r;
        while ((r = read(line_.peerIn, buf.data(), buf.size())) > 0) {
            got += static_cast<size_t>(r);
            tail = std::string(buf.data(), static_cast<size_t>(r));
        }
        return !tail.empty() && tail.back() == 'Z';
    }));
    EXPECT_LT(got, sent);
}

TEST_P(StreamTest, HangUpAfterBytesAlreadyReceived) {
    ASSERT_TRUE(WriteAll(line_.peerOut, "tail"));
    ASSERT_TRUE(Eventually(kPort, [] { return rvxRxQue(kPort) == 4; }));
    GetParam().hangUp(&line_);
    EXPECT_EQ(rvxRxQue(kPort), 4);
    char buf[8];
    EXPECT_EQ(rvxGetBuffer(kPort, buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    ASSERT_TRUE(Eventually(kPort, [] { return rvxGetChar(kPort) == RVX_IO_ERROR; }));
    EXPECT_EQ(rvxGetBuffer(kPort, buf, 8), RVX_IO_ERROR);
    EXPECT_EQ(rvxPutChar(kPort, 'x'), RVX_IO_ERROR);
    EXPECT_EQ(rvxPutBuffer(kPort, "xy", 2), RVX_IO_ERROR);
    EXPECT_EQ(rvxWait(kPort, 1000), RVX_IO_ERROR);
    EXPECT_EQ(rvxRxFlush(kPort), 0);
    EXPECT_EQ(rvxClose(kPort), 0);
}

TEST_P(StreamTest, HangUpRightAfterTheLastBytes) {
    if (!GetParam().keepsBytesAcrossHangUp) GTEST_SKIP() << "a pty hang-up discards its input queue";
    ASSERT_TRUE(WriteAll(line_.peerOut, "last words"));
    GetParam().hangUp(&line_);
    EXPECT_EQ(ReadPort(kPort, 10), "last words");
    // A read that found the kernel's queue empty stands for a moment, so the
    // hang-up behind the last bytes shows at the next wait (or a moment later).
    EXPECT_EQ(rvxWait(kPort, 1000), RVX_IO_ERROR);
    EXPECT_EQ(rvxGetChar(kPort), RVX_IO_ERROR);
}

TEST_P(StreamTest, WriteToAGonePeerIsAnErrorNotASignal) {
    GetParam().hangUp(&line_);
    std::string block = Iota(64 * 1024);
    int32_t r = 0;
    ASSERT_TRUE(Eventually(kPort, [&] {
        r = rvxPutBuffer(kPort, block.data(), static_cast<int32_t>(block.size()));
        return r == RVX_IO_ERROR;
    })) << r;
}

INSTANTIATE_TEST_SUITE_P(Rvx, StreamTest, ::testing::ValuesIn(kTransports),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
