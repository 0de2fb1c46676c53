/*
 * Gives each test a library in its default state, running on a counter that tests move by hand.
 * SetUp and TearDown put back the same global tables, and TearDown also ends whatever the test
 * left running and removes the directories TempDir recorded. The free functions make repeatable
 * input and read back what a test produced.
 */
#include "support.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace kttest {

uint32_t FakeClock::Now = 0;

uint32_t FakeClock::Tick() { return Now; }

void FakeClock::Install(uint32_t start) {
    Now = start;
    g_Plat.TickCount = Tick;
    rvxSetClock(Tick);
}

void LibraryTest::SetUp() {
    g_Settings = Settings{};
    g_Plat = g_PlatDefault;
    g_Rvx = g_RvxDefault;
    // Must follow the g_Plat reset, which would otherwise overwrite the tick hook.
    FakeClock::Install(1000);
}

void LibraryTest::TearDown() {
    if (g_Settings.FirstPort >= 0) {
        for (int32_t p = g_Settings.FirstPort; p <= g_Settings.LastPort; p++) ktAbort(p);
        ktRelease();
    }
    for (int32_t p = 0; p < 256; p++) rvxClose(p);
    // The handle lives in g_Settings, so it has to be closed before the reset below forgets it.
    if (g_Settings.LogFile > 0) g_Plat.FileClose(g_Settings.LogFile);
    g_Settings = Settings{};
    g_Plat = g_PlatDefault;
    g_Rvx = g_RvxDefault;
    rvxSetClock(nullptr);
    std::error_code ignored;
    for (const std::string &d : dirs_) std::filesystem::remove_all(d, ignored);
}

void LibraryTest::Acquire(int32_t first, int32_t last) { ASSERT_EQ(ktAcquire(first, last), 0); }

// A new directory under the temporary folder; a random name, so test programs
// running side by side never share one (create_directory fails on a taken name).
std::string LibraryTest::TempDir() {
    static std::mt19937_64 names{std::random_device{}()};
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 1000; attempt++) {
        std::filesystem::path d = base / ("ktv32-test-" + std::to_string(names()));
        if (std::filesystem::create_directory(d, ec)) {
            dirs_.push_back(d.string());
            return d.string();
        }
    }
    // Records a failure without throwing, so the caller goes on with an empty path.
    ADD_FAILURE() << "no temporary directory";
    return std::string();
}

std::vector<std::string> Drain(int32_t port) {
    std::vector<std::string> lines;
    char buf[128];
    while (ktGetMessage(port, buf, sizeof buf) == 1) lines.push_back(buf);
    return lines;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string RandomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The added 1 keeps seed 0 from giving a zero state, which the xorshift steps could never
    // leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

std::set<std::string> FilesIn(const std::string &dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

std::string Filled(const std::string &bytes) {
    // Rounds up to whole packets: 128 stays 128 and 129 becomes 256. Zero would stay 0, hence the
    // separate case.
    size_t n = bytes.empty() ? 128 : (bytes.size() + 127) / 128 * 128;
    std::string s = bytes;
    s.resize(n, 0x1A);
    return s;
}

}  // namespace kttest
