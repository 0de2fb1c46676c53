// The platform layer: the formatter every message goes through (32-bit integer
// meanings on a 64-bit host, widths, truncation) and the files by integer handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------- files

bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class PlatformFileTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir_ = TempDir();
    }
    std::string dir_;
};

TEST_F(PlatformFileTest, HandleIsNeverZero) {
    // With standard input closed the system hands out descriptor 0 first; a record
    // would take that handle for "no file".
    const std::string path = dir_ + "/zero.bin";
    kttest::WriteFile(path, "abc");
    int saved = dup(0);  // -1 when standard input is closed already
    struct Result {
        int32_t handle;
        bool zeroOpen;
    };
    std::vector<Result> results;
    for (int kind = 0; kind < 2; kind++) {
        close(0);
        int32_t h = kind == 0 ? g_Plat.FileOpenRead(path.c_str()) : g_Plat.FileCreate((dir_ + "/new.bin").c_str());
        results.push_back({h, DescriptorOpen(0)});
        if (saved >= 0) dup2(saved, 0);
        if (h > 0) g_Plat.FileClose(h);
    }
    if (saved >= 0) close(saved);
    for (const Result &r : results) {
        EXPECT_GT(r.handle, 0);
        EXPECT_FALSE(r.zeroOpen) << "descriptor 0 left open behind the moved handle";
    }
}

TEST_F(PlatformFileTest, MovedHandleStillReadsTheFile) {
    const std::string path = dir_ + "/zero.bin";
    kttest::WriteFile(path, "hello");
    int saved = dup(0);
    close(0);
    int32_t h = g_Plat.FileOpenRead(path.c_str());
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    ASSERT_GT(h, 0);
    char buf[8] = {};
    EXPECT_EQ(g_Plat.FileRead(h, buf, 5), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(g_Plat.FileClose(h), 0);
}

TEST_F(PlatformFileTest, BackslashSeparatesPathParts) {
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    int32_t h = g_Plat.FileCreate((dir_ + "\\sub\\x.txt").c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_Plat.FileWrite(h, "hello", 5), 5);
    EXPECT_EQ(g_Plat.FileClose(h), 0);
    EXPECT_EQ(kttest::ReadFile(dir_ + "/sub/x.txt"), "hello");
    h = g_Plat.FileOpenRead((dir_ + "\\sub/x.txt").c_str());
    ASSERT_GT(h, 0);
    char buf[8] = {};
    EXPECT_EQ(g_Plat.FileRead(h, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    g_Plat.FileClose(h);
}

TEST_F(PlatformFileTest, OpenFailuresAreNegative) {
    EXPECT_LT(g_Plat.FileOpenRead((dir_ + "/missing.bin").c_str()), 0);
    EXPECT_LT(g_Plat.FileCreate((dir_ + "/no/such/dir.bin").c_str()), 0);
    EXPECT_LT(g_Plat.FileOpenRead(""), 0);
}

TEST_F(PlatformFileTest, LengthBeyond31BitsIsNegative) {
    // A sparse file of 3 GiB: its length does not fit a signed 32-bit size.
    const std::string path = dir_ + "/big.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int rc = ftruncate(fd, 3LL << 30);
    close(fd);
    if (rc != 0) GTEST_SKIP() << "no sparse files here";
    int32_t h = g_Plat.FileOpenRead(path.c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_Plat.FileSeek(h, 0, 2), -1);
    EXPECT_LT(FileLength(h), 0);
    g_Plat.FileClose(h);
}

}  // namespace
