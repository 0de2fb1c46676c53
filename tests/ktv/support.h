// Shared test support: a fake clock for the library and the virtual lines, a
// fixture that leaves the library as loaded, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/record.h"
#include "ktv32.h"
#include "platform/platform.h"
#include "port/port.h"
#include "rvx32.h"

namespace kttest {

// The clock every wait reads while a test runs: the library's tick count and the
// virtual lines' pacing both follow it.
struct FakeClock {
    static uint32_t Now;
    static uint32_t Tick();
    static void Install(uint32_t start);
    static void Advance(uint32_t ms) { Now += ms; }
};

// Restores settings, platform and import tables, and the serial component, around
// every test. Acquires ports first..last when asked.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void Acquire(int32_t first, int32_t last);
    // A fresh empty directory, removed with its files after the test.
    std::string TempDir();

  private:
    std::vector<std::string> dirs_;
};

// Every message waiting in the port's ring, oldest first.
std::vector<std::string> Drain(int32_t port);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);
// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint32_t seed);

// The names in a directory (none when it cannot be read).
std::set<std::string> FilesIn(const std::string &dir);

// What a single-file receive keeps: every data field whole, so the sent bytes
// followed by fill (0x1A) up to a multiple of 128; an empty file still travels
// as one packet of fill.
std::string Filled(const std::string &bytes);

// Linux only (support_posix.cpp): descriptors this process has open.
int OpenDescriptors();

// Linux only: a peer program whose standard input and output are a pair of
// pipes (lrzsz must not run on a pty). Starts args (the program's full path
// first) in cwd, its standard error written to errPath; false when a pipe, the
// file or the fork failed. The ends kept here are close-on-exec.
struct PipeChild {
    int Pid = -1;
    int ToChild = -1;    // write end of its standard input
    int FromChild = -1;  // read end of its standard output
};
bool StartPipeChild(const std::vector<std::string> &args, const std::string &cwd, const std::string &errPath,
                    PipeChild *child);

// The serial component's name of a line on two descriptors: "fd:IN,OUT".
std::string FdDevice(int in, int out);

// Linux only: a test with one peer program on pipes. After the library's own
// teardown (which leaves descriptors it was handed open) the peer, if it still
// runs, is killed and reaped, and every descriptor in fds_ is closed.
class PipePeerTest : public LibraryTest {
  protected:
    void TearDown() override;
    // StartPipeChild, keeping the peer's pid and both ends for the teardown.
    bool StartPeerProgram(const std::vector<std::string> &args, const std::string &cwd, const std::string &errPath,
                          PipeChild *child);
    // True once the peer has exited, its status in *status; never waits.
    bool Reaped(int *status);

    int pid_ = -1;
    std::vector<int> fds_;  // the library's ends of the pipes, and any a test adds
};

}  // namespace kttest
