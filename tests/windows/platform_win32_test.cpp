// The Win32 platform layer: the same invariants the engine relies on as on POSIX
// (handles above 0, both separators, a directory is no file, a length past 2 GiB
// is negative, the formatter's 32-bit meanings), and the quirks of the _l* calls
// it must not pass on (_lwrite of 0 bytes cuts a file).
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support.h"

namespace {

class Win32PlatformTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir_ = TempDir();
    }
    std::string dir_;
};

TEST_F(Win32PlatformTest, HandlesAreAboveZeroAndDistinct) {
    kttest::WriteFile(dir_ + "/a.bin", "abc");
    int32_t a = g_Plat.FileOpenRead((dir_ + "/a.bin").c_str());
    int32_t b = g_Plat.FileCreate((dir_ + "/b.bin").c_str());
    int32_t c = g_Plat.FileOpenRead((dir_ + "/a.bin").c_str());  // others may read it meanwhile
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_GT(c, 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    for (int32_t h : {a, b, c}) EXPECT_EQ(g_Plat.FileClose(h), 0);
}

TEST_F(Win32PlatformTest, BothSeparatorsAndMixedPaths) {
    ASSERT_TRUE(CreateDirectoryA((dir_ + "\\sub").c_str(), nullptr));
    struct Case {
        std::string create, open;
    };
    const std::vector<Case> cases = {
        {dir_ + "/sub/x.txt", dir_ + "\\sub\\x.txt"},
        {dir_ + "\\sub\\y.txt", dir_ + "/sub/y.txt"},
        {dir_ + "\\sub/z.txt", dir_ + "/sub\\z.txt"},
    };
    for (const Case &c : cases) {
        int32_t h = g_Plat.FileCreate(c.create.c_str());
        ASSERT_GT(h, 0) << c.create;
        EXPECT_EQ(g_Plat.FileWrite(h, "hello", 5), 5);
        EXPECT_EQ(g_Plat.FileClose(h), 0);
        h = g_Plat.FileOpenRead(c.open.c_str());
        ASSERT_GT(h, 0) << c.open;
        char buf[8] = {};
        EXPECT_EQ(g_Plat.FileRead(h, buf, sizeof buf), 5) << c.open;
        EXPECT_STREQ(buf, "hello");
        g_Plat.FileClose(h);
    }
}

TEST_F(Win32PlatformTest, DirectoriesMissingFilesAndOverlongPathsAreRefused) {
    ASSERT_TRUE(CreateDirectoryA((dir_ + "/sub").c_str(), nullptr));
    const std::vector<std::string> refused = {
        dir_, dir_ + "/sub", dir_ + "\\sub\\", dir_ + "/missing.bin", "", dir_ + "/" + std::string(1100, 'n'),
    };
    for (const std::string &p : refused) EXPECT_LT(g_Plat.FileOpenRead(p.c_str()), 0) << p.substr(0, 80);
    EXPECT_LT(g_Plat.FileCreate((dir_ + "/no/such/dir.bin").c_str()), 0);
    EXPECT_LT(g_Plat.FileCreate((dir_ + "/" + std::string(1100, 'n')).c_str()), 0);
    EXPECT_LT(g_Plat.FileCreate(""), 0);
}

// A name from the line that names a device must never open it: creating "CON"
// in any folder would write the file to the console. Names that only begin
// like a device are files.
TEST_F(Win32PlatformTest, DeviceNamesAreNeverCreated) {
    struct Case {
        const char *name;
        bool device;
    } cases[] = {{"CON", true},      {"con", true},       {"Con.txt", true},  {"NUL", true},  {"aux.log", true},
                 {"PRN", true},      {"COM1", true},      {"lpt9.bin", true}, {"CONX", false}, {"COM0", false},
                 {"COM10", false},   {"console", false},  {"x.con", false},   {"nul2", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "\\" + c.name;
        int32_t h = g_Plat.FileCreate(path.c_str());
        if (c.device) {
            EXPECT_LT(h, 0);
            EXPECT_EQ(g_Plat.FileExists(path.c_str()), 1) << "taken as there, so never written to";
        } else {
            EXPECT_GT(h, 0);
            if (h > 0) g_Plat.FileClose(h);
            EXPECT_EQ(g_Plat.FileExists(path.c_str()), 1);
        }
    }
    EXPECT_EQ(g_Plat.FileExists((dir_ + "\\missing.bin").c_str()), 0);
}

TEST_F(Win32PlatformTest, WritingNothingLeavesTheFileWhole) {
    // _lwrite of 0 bytes would cut the file at the current position.
    const std::string path = dir_ + "/keep.bin";
    int32_t h = g_Plat.FileCreate(path.c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_Plat.FileWrite(h, "0123456789", 10), 10);
    EXPECT_EQ(g_Plat.FileSeek(h, 4, 0), 4);
    EXPECT_EQ(g_Plat.FileWrite(h, "", 0), 0);
    EXPECT_EQ(g_Plat.FileWrite(h, "x", -1), -1);
    EXPECT_EQ(g_Plat.FileClose(h), 0);
    EXPECT_EQ(kttest::ReadFile(path), "0123456789");
}

// Sparse files of these sizes: none fits a signed 32-bit length, and 5 GiB has a
// low 32-bit part (1 GiB) that looks like a fine length.
class Win32LargeFile : public Win32PlatformTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(Win32LargeFile, LengthBeyond31BitsIsNegative) {
    const std::string path = dir_ + "/big.bin";
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = GetParam();
    bool made = SetFilePointerEx(f, size, nullptr, FILE_BEGIN) && SetEndOfFile(f);
    CloseHandle(f);
    if (!made) GTEST_SKIP() << "no sparse files here";
    int32_t h = g_Plat.FileOpenRead(path.c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_Plat.FileSeek(h, 0, 2), -1);
    EXPECT_LT(FileLength(h), 0);
    EXPECT_EQ(g_Plat.FileSeek(h, 0, 0), 0);
    g_Plat.FileClose(h);
}

INSTANTIATE_TEST_SUITE_P(Win32, Win32LargeFile,
                         ::testing::Values(int64_t{2} << 30, int64_t{3} << 30, int64_t{5} << 30));

TEST(Win32Platform, ClockAndTimeOfDay) {
    uint32_t t0 = g_PlatDefault.TickCount();
    Sleep(30);
    uint32_t elapsed = g_PlatDefault.TickCount() - t0;
    EXPECT_GE(elapsed, 15u);  // the tick count moves in steps of up to 16 ms
    EXPECT_LT(elapsed, 5000u);
    LocalTimeOfDay now{};
    g_PlatDefault.LocalTime(&now);
    EXPECT_GE(now.Hour, 0);
    EXPECT_LE(now.Hour, 23);
    EXPECT_LE(now.Minute, 59);
    EXPECT_LE(now.Second, 59);
    EXPECT_LE(now.Millisecond, 999);
    (g_PlatDefault.Yield)();  // windows.h has a Yield() macro
}

}  // namespace
