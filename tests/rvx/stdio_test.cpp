// "-": standard input and output. The port runs in a forked child whose 0 and 1
// are pipes to the test (the test program's own stdout belongs to gtest). The
// child reports by its exit status: 0, or the number of the step that failed.
#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rvxtest;

namespace {

// In the child: echo 256 bytes back inverted, close, check that 0 and 1 are
// still open and blocking again, write one byte past the port, then open "-"
// again and see the hang-up when the parent closes its end.
int ChildBody() {
    if (rvxOpen(0, "-", 0) != 0) return 10;
    if (!(fcntl(0, F_GETFL) & O_NONBLOCK) || !(fcntl(1, F_GETFL) & O_NONBLOCK)) return 11;
    std::string in = ReadPort(0, 256);
    if (in != AllByteValues(1)) return 12;
    for (char &c : in) c = static_cast<char>(~c);
    if (rvxPutBuffer(0, in.data(), 256) != 256) return 13;
    if (!Eventually(0, [] { return rvxTxQue(0) == 0; })) return 14;
    if (rvxClose(0) != 0) return 15;
    if ((fcntl(0, F_GETFL) & O_NONBLOCK) || (fcntl(1, F_GETFL) & O_NONBLOCK)) return 16;
    if (write(1, "Z", 1) != 1) return 17;

    if (rvxOpen(0, "-", 0) != 0) return 18;
    if (!Eventually(0, [] { return rvxWait(0, 50) == RVX_IO_ERROR; })) return 19;
    if (rvxGetChar(0) != RVX_IO_ERROR) return 20;
    if (rvxClose(0) != 0) return 21;
    return 0;
}

TEST(StdioTest, EchoCloseAndHangUpInAChild) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
        _exit(ChildBody());
    }
    close(toChild[0]);
    close(fromChild[1]);
    EXPECT_TRUE(WriteAll(toChild[1], AllByteValues(1)));
    std::string back = ReadFd(fromChild[0], 257);
    std::string expect = AllByteValues(1);
    for (char &c : expect) c = static_cast<char>(~c);
    EXPECT_EQ(back, expect + "Z");
    close(toChild[1]); // the child's stdin hangs up
    close(fromChild[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed at step " << WEXITSTATUS(status);
}

} // namespace
