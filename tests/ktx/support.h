// Support for the tests of ktx: they drive the built program as a user would, in
// child processes joined by pipes, ptys or nothing at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ktxtest {

// The program under test: $KTX_BIN, else the path the build compiled in.
std::string KtxPath();

// Exit status of a child: its exit code, 128 + N when signal N ended it, -1 when
// it had to be killed because it ran too long.
struct Outcome {
    int Status = -1;
    std::string Out;
    std::string Err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs ktx with args, standard input empty (or `input`, then closed), and collects
// what it writes. Kills it after timeoutMs.
Outcome RunKtx(const std::vector<std::string> &args, int timeoutMs = 30000, const std::string &input = "",
               const Env &env = {});

// Starts argv[0] (searched in PATH) with the given descriptors as its standard
// input, output and error, in cwd when not empty. Every other descriptor is closed.
pid_t Spawn(const std::vector<std::string> &argv, int in, int out, int err, const std::string &cwd = "",
            const Env &env = {});

// Waits for the child; kills it after timeoutMs (and answers -1).
int WaitChild(pid_t pid, int timeoutMs);
// The child's status if it has ended, else -2 (and it runs on).
int PollChild(pid_t pid);

// Two programs talking over a pair of pipes: A's output is B's input and B's
// output is A's input, as a serial line would join them.
struct PairOutcome {
    int StatusA = -1, StatusB = -1;
    std::string ErrA, ErrB;
};
PairOutcome RunPair(const std::vector<std::string> &a, const std::string &cwdA, const std::vector<std::string> &b,
                    const std::string &cwdB, int timeoutMs = 30000);

// Reads what fd gives until `want` bytes came, EOF, or timeoutMs passed.
std::string ReadFor(int fd, size_t want, int timeoutMs);
void WriteAll(int fd, const std::string &bytes);

// A fresh directory removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string RandomBytes(size_t n, uint32_t seed);
void WriteFile(const std::string &path, const std::string &bytes);
std::string ReadFile(const std::string &path);  // "" when missing
bool Exists(const std::string &path);
std::vector<std::string> ListDir(const std::string &path);  // names, without . and ..
// What an XMODEM receiver keeps of a single file: the bytes, then 0x1A up to a
// multiple of 128 (a whole packet of it for an empty file).
std::string Padded(const std::string &bytes);
// Whether a program is found in PATH.
bool Have(const std::string &program);

uint16_t Crc16(const std::string &bytes);
// An XMODEM data packet: SOH (128 bytes) or STX (1024), block, complement, data
// (filled with 0x1A), CRC-16.
std::string Packet(int block, const std::string &data, size_t size = 128);

uint64_t NowMs();

// The command lines of a transfer between ktx and an lrzsz program: lrzsz works
// in its directory (src when it sends, out when it receives) with bare names;
// ktx gets paths, and -d out to receive a batch. `options` go after ktx's command.
struct PeerCommands {
    std::vector<std::string> Ktx, Peer;
};
PeerCommands LrzszCommands(bool ktxSends, const std::string &protocol, const std::vector<std::string> &options,
                           std::vector<std::string> peer, const std::vector<std::string> &names, bool batch,
                           const TempDir &src, const TempDir &out);

// mkdir -p.
void MakeDirs(const std::string &path);
// A made-up /dev and /sys under root (for KTX_SYSROOT) of a machine with an FTDI
// USB adapter (ttyUSB0, with its by-id link) and two built-in UARTs: ttyS0 that
// answered at boot (type 4) and a placeholder ttyS1 (type 0); plus device nodes
// `more` in /dev that the system says nothing of. Nodes are FIFOs, so a listing
// that opened one would block.
void FakeSerialMachine(const TempDir &root, const std::vector<std::string> &more = {});

}  // namespace ktxtest
