// Names, paths and sizes: every copy must stay inside its field, only base names
// may travel in packet 0, and a file's length must not move its read position.
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support.h"

namespace {

constexpr char kGuard = '\x5A';

TEST(NamesCopyBounded, CopiesAtMostNAndAlwaysTerminates) {
    struct Case {
        std::string src;
        int32_t n;
        std::string copied;
    };
    const std::vector<Case> cases = {
        {"abcde", 5, "abcde"},   // exactly n: terminator at position n
        {"abcd", 5, "abcd"},     // n - 1
        {"abcdefgh", 5, "abcde"},
        {"", 5, ""},
        {"abc", 0, ""},          // only a terminator
        {"abc", -3, ""},
        {"x", 1, "x"},
        {"xy", 1, "x"},
    };
    for (const Case &c : cases) {
        char dst[32];
        memset(dst, kGuard, sizeof dst);
        int32_t got = CopyBounded(dst, c.src.c_str(), c.n);
        EXPECT_EQ(got, static_cast<int32_t>(c.copied.size())) << c.src << " n=" << c.n;
        EXPECT_EQ(std::string(dst), c.copied) << c.src << " n=" << c.n;
        // Nothing past the terminator: the destination needs n + 1 bytes, not more.
        size_t end = c.copied.size() + 1;
        for (size_t i = end; i < sizeof dst; i++) ASSERT_EQ(dst[i], kGuard) << c.src << " n=" << c.n << " at " << i;
    }
}

TEST(NamesCopyBaseName, TakesThePartAfterTheLastSeparator) {
    const std::string eighty(80, 'N');
    struct Case {
        std::string src;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"C:\\DATA\\FILE.TXT", "FILE.TXT"},
        {"DATA/FILE.TXT", "FILE.TXT"},
        {"A:FILE.TXT", "FILE.TXT"},
        {"FILE.TXT", "FILE.TXT"},
        {"C:\\DATA\\", ""},
        {"/", ""},
        {"", ""},
        {"a/b\\c:d.e", "d.e"},  // the last of mixed separators wins
        {"a:b/c\\", ""},
        {"dir/" + eighty, eighty.substr(0, 64)},
        {eighty, eighty.substr(0, 64)},
    };
    for (const Case &c : cases) {
        char dst[128];
        memset(dst, kGuard, sizeof dst);
        int32_t got = CopyBaseName(dst, c.src.c_str());
        EXPECT_EQ(std::string(dst), c.base) << c.src;
        EXPECT_EQ(got, static_cast<int32_t>(c.base.size())) << c.src;
        EXPECT_EQ(dst[c.base.size() + 1], kGuard) << c.src;
    }
}

class NamesPathTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        Acquire(0, 0);
        memset(g_PathBuffer, kGuard, sizeof g_PathBuffer);
    }
    void SetName(const std::string &name) {
        CopyBounded(Rec(0).NameBuffer, name.c_str(), kNameBufferSize - 1);
        Rec(0).FileName = Rec(0).NameBuffer;
    }
};

TEST_F(NamesPathTest, DirectoryThenName) {
    struct Case {
        std::string directory;  // as given to ktSetString
        std::string name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"", "FILE.TXT", "FILE.TXT"},
        {"/tmp/in", "FILE.TXT", "/tmp/in\\FILE.TXT"},
        {"x", "FILE.TXT", "xFILE.TXT"},  // a one-character directory gets no backslash
        {"/tmp/in", "", "/tmp/in\\"},
    };
    for (const Case &c : cases) {
        ktSetString(0, StrDirectory, c.directory.c_str());
        SetName(c.name);
        BuildFullPath(Rec(0));
        EXPECT_EQ(std::string(g_PathBuffer), c.path);
    }
}

TEST_F(NamesPathTest, LongDirectoryAndNameAreCutTo255) {
    const std::string directory(200, 'D');
    const std::string name(200, 'n');
    ASSERT_EQ(ktSetString(0, StrDirectory, directory.c_str()), 126);
    SetName(name);
    BuildFullPath(Rec(0));
    // 126 characters and the backslash, then the first 128 characters of the name.
    std::string expected = std::string(126, 'D') + "\\" + std::string(128, 'n');
    ASSERT_EQ(strlen(g_PathBuffer), 255u);
    EXPECT_EQ(std::string(g_PathBuffer), expected);
}

TEST_F(NamesPathTest, NameAloneLongerThanTheBufferStopsAt255) {
    SetName(std::string(1000, 'n'));
    BuildFullPath(Rec(0));
    EXPECT_EQ(std::string(g_PathBuffer), std::string(255, 'n'));
}

TEST_F(NamesPathTest, NoNameYetGivesTheDirectoryAlone) {
    ktSetString(0, StrDirectory, "/tmp/in");
    ASSERT_EQ(Rec(0).FileName, nullptr);
    BuildFullPath(Rec(0));
    EXPECT_EQ(std::string(g_PathBuffer), "/tmp/in\\");
}

TEST(NamesFindChar, FindsFirstOccurrenceOrTheEnd) {
    char two[] = "A.TXT,B.TXT";
    char one[] = "A.TXT";
    char three[] = "a,,b";
    char empty[] = "";
    EXPECT_EQ(FindChar(two, ','), two + 5);
    EXPECT_EQ(FindChar(one, ','), nullptr);
    EXPECT_EQ(FindChar(three, ','), three + 1);
    EXPECT_EQ(FindChar(empty, ','), nullptr);
    // With the terminator itself: the end of the text, never null.
    EXPECT_EQ(FindChar(one, '\0'), one + 5);
    EXPECT_EQ(FindChar(empty, '\0'), empty);
}

TEST(NamesParseDecimal, LeadingDigitsOnly) {
    struct Case {
        const char *text;
        int32_t value;
    };
    const std::vector<Case> cases = {
        {"123 456", 123},
        {"", 0},
        {" 12", 0},
        {"-5", 0},
        {"+5", 0},
        {"12ab", 12},
        {"007", 7},
        {"0", 0},
        {"987\0" "55", 987},
        {"2147483647", 2147483647},
        {"0000000000002147483647", 2147483647},
        // A value that does not fit never wraps to a smaller size (4 GiB to 0).
        {"2147483648", -1},
        {"4294967296", -1},
        {"4294967297", -1},
        {"99999999999999999999999999 5", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << '"' << c.text << '"';
}

class NamesFileLengthTest : public kttest::LibraryTest {};

TEST_F(NamesFileLengthTest, LengthLeavesThePositionWhereItWas) {
    const std::string path = TempDir() + "/data.bin";
    const std::string bytes = kttest::RandomBytes(1000, 7);
    kttest::WriteFile(path, bytes);
    int32_t file = g_Plat.FileOpenRead(path.c_str());
    ASSERT_GT(file, 0);
    char head[10];
    ASSERT_EQ(g_Plat.FileRead(file, head, 10), 10);
    EXPECT_EQ(FileLength(file), 1000);
    char next[5];
    ASSERT_EQ(g_Plat.FileRead(file, next, 5), 5);
    EXPECT_EQ(std::string(next, 5), bytes.substr(10, 5));
    g_Plat.FileClose(file);
}

TEST_F(NamesFileLengthTest, EmptyFileHasLengthZero) {
    const std::string path = TempDir() + "/empty.bin";
    kttest::WriteFile(path, "");
    int32_t file = g_Plat.FileOpenRead(path.c_str());
    ASSERT_GT(file, 0);
    EXPECT_EQ(FileLength(file), 0);
    g_Plat.FileClose(file);
}

TEST_F(NamesFileLengthTest, BadHandleGivesTheSeekError) {
    EXPECT_EQ(FileLength(-1), -1);
}

}  // namespace
