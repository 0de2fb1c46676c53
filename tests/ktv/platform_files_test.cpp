// The platform layer's files and blocks: what the engine relies on, the same on
// POSIX and on Win32 (these run on both).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "support.h"

namespace {

class PlatformFiles : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir_ = TempDir();
    }
    std::string dir_;
};

TEST_F(PlatformFiles, CreateEmptiesAnExistingFile) {
    const std::string path = dir_ + "/old.bin";
    kttest::WriteFile(path, std::string(300, 'o'));
    int32_t h = g_Plat.FileCreate(path.c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_Plat.FileWrite(h, "new", 3), 3);
    g_Plat.FileClose(h);
    EXPECT_EQ(kttest::ReadFile(path), "new");
}

TEST_F(PlatformFiles, SeekReadAndLength) {
    const std::string path = dir_ + "/data.bin";
    const std::string bytes = kttest::RandomBytes(100, 3);
    kttest::WriteFile(path, bytes);
    int32_t h = g_Plat.FileOpenRead(path.c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_Plat.FileSeek(h, 10, 0), 10);
    EXPECT_EQ(g_Plat.FileSeek(h, 5, 1), 15);
    EXPECT_EQ(g_Plat.FileSeek(h, 0, 2), 100);
    EXPECT_EQ(g_Plat.FileSeek(h, -10, 2), 90);
    EXPECT_EQ(g_Plat.FileSeek(h, -200, 1), -1);  // before the start: refused, position kept
    EXPECT_EQ(FileLength(h), 100);
    char buf[64];
    EXPECT_EQ(g_Plat.FileRead(h, buf, sizeof buf), 10);  // only what is left
    EXPECT_EQ(std::string(buf, 10), bytes.substr(90));
    EXPECT_EQ(g_Plat.FileRead(h, buf, sizeof buf), 0);  // at the end
    EXPECT_EQ(g_Plat.FileRead(h, buf, -1), -1);
    EXPECT_EQ(g_Plat.FileClose(h), 0);
    EXPECT_EQ(g_Plat.FileClose(h), -1);
}

TEST_F(PlatformFiles, BadHandlesFail) {
    char buf[4];
    for (int32_t h : {0, -1}) {
        EXPECT_LT(g_Plat.FileRead(h, buf, 4), 0);
        EXPECT_LT(g_Plat.FileWrite(h, buf, 4), 0);
        EXPECT_EQ(g_Plat.FileSeek(h, 0, 2), -1);
        EXPECT_LT(g_Plat.FileClose(h), 0);
    }
}

TEST_F(PlatformFiles, BlocksAreZeroFilledAndFreedByTheirHandle) {
    std::vector<std::pair<void *, uintptr_t>> blocks;
    for (int i = 0; i < 4; i++) {
        uintptr_t handle = 0;
        void *block = g_Plat.BlockAlloc(sizeof(PortRecord), &handle);
        ASSERT_NE(block, nullptr);
        EXPECT_NE(handle, 0u);
        const unsigned char *bytes = static_cast<const unsigned char *>(block);
        size_t nonzero = 0;
        for (size_t b = 0; b < sizeof(PortRecord); b++) nonzero += bytes[b] != 0;
        EXPECT_EQ(nonzero, 0u);
        std::memset(block, 0xA5, sizeof(PortRecord));  // dirty it for the next allocation
        blocks.push_back({block, handle});
    }
    for (auto &b : blocks) g_Plat.BlockFree(b.first, b.second);
    uintptr_t handle = 0;
    void *again = g_Plat.BlockAlloc(sizeof(PortRecord), &handle);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(again)[0], 0u);
    EXPECT_EQ(static_cast<unsigned char *>(again)[sizeof(PortRecord) - 1], 0u);
    g_Plat.BlockFree(again, handle);
}

}  // namespace
