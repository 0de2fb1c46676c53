// The platform layer's own formatter. The tests run on 64-bit Linux and on
// 32-bit Windows alike: the messages must read the same on both, whatever the
// size of long.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

std::string Fmt(const char *format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    int32_t n = PlatFormatV(buf, sizeof buf, format, args);
    va_end(args);
    EXPECT_EQ(n, static_cast<int32_t>(strlen(buf))) << format;
    return buf;
}

TEST(PlatformFormat, Conversions) {
    struct Case {
        std::string got;
        const char *expected;
    };
    const std::vector<Case> cases = {
        // %ld takes a 32-bit value: the next argument must not be swallowed, and a
        // negative value must not come out as a large unsigned one.
        {Fmt("%ld %d", static_cast<int32_t>(-5), 7), "-5 7"},
        {Fmt("%ld", static_cast<int32_t>(987)), "987"},
        {Fmt("%ld|%ld", INT32_MAX, INT32_MIN), "2147483647|-2147483648"},
        {Fmt("%d", INT32_MIN), "-2147483648"},
        {Fmt("%d", 0), "0"},
        {Fmt("%u", 0xFFFFFFFFu), "4294967295"},
        // %x of a sign-extended byte shows all 32 bits; of an unsigned byte, two digits.
        {Fmt("%x", static_cast<int32_t>(static_cast<int8_t>(0x80))), "ffffff80"},
        {Fmt("%x", static_cast<uint8_t>(0x80)), "80"},
        {Fmt("%x %x", 0xFF, 0), "ff 0"},
        {Fmt("%X", 0xBEEF), "BEEF"},
        {Fmt("%c%c", 'A', 0x43), "AC"},
        {Fmt("'%c'", static_cast<int8_t>('G')), "'G'"},
        {Fmt("%s", "abc"), "abc"},
        {Fmt("%s", static_cast<const char *>(nullptr)), "(null)"},
        {Fmt("[%s]", ""), "[]"},
        {Fmt("100%%"), "100%"},
        {Fmt("no conversions"), "no conversions"},
        // Widths, as the time stamp and the packet lines use them.
        {Fmt("%2d", 5), " 5"},
        {Fmt("%3d", 42), " 42"},
        {Fmt("%3d", 7), "  7"},
        {Fmt("%1d", 123), "123"},
        {Fmt("%2d", 123), "123"},
        {Fmt("%3d", -5), " -5"},
        {Fmt("%2d:%2d:%2d.%3d ", 9, 5, 3, 42), " 9: 5: 3. 42 "},
        {Fmt("%-4d|", 7), "7   |"},
        {Fmt("%05d", -42), "-0042"},
        {Fmt("%02d", 0), "00"},
        {Fmt("%4s|%-4s|", "ab", "cd"), "  ab|cd  |"},
        {Fmt("%3c", 'x'), "  x"},
        {Fmt("COM%d: Data P%1d = [%x %x %x %x %x ...]", 1, 3, 1, 0, 0x7F, 0x80, 0xFF),
         "COM1: Data P3 = [1 0 7f 80 ff ...]"},
        {Fmt("!COM%d: Error %d (%s) @ State=%d", 2, -311, "Retry limit exceeded", 213),
         "!COM2: Error -311 (Retry limit exceeded) @ State=213"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(PlatformFormat, StaysInsideTheBuffer) {
    constexpr size_t kGuard = 8;
    struct Case {
        size_t size;
        const char *format;
        int32_t value;
        const char *text;  // what the buffer holds afterwards; null: untouched
    };
    const std::vector<Case> cases = {
        {8, "abcdefghijklmnop %d", 1, "abcdefg"},
        {8, "abcdefg", 0, "abcdefg"},     // exactly fills it
        {8, "%d", -1234567, "-123456"},   // cut inside a number
        {5, "%10d", 7, "    "},           // cut inside the padding
        {5, "%s", 0, "(nul"},
        {1, "abc", 0, ""},
        {0, "abc", 0, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<char> area(c.size + 2 * kGuard, '\x7E');
        char *buf = area.data() + kGuard;
        int32_t n = c.format[1] == 's' ? PlatFormat(buf, c.size, c.format, static_cast<const char *>(nullptr))
                                       : PlatFormat(buf, c.size, c.format, c.value);
        if (c.text) {
            EXPECT_EQ(std::string(buf), c.text) << c.format << " size " << c.size;
            EXPECT_EQ(n, static_cast<int32_t>(strlen(c.text))) << c.format << " size " << c.size;
        } else {
            EXPECT_EQ(n, 0) << c.format << " size " << c.size;
        }
        for (size_t i = 0; i < kGuard; i++) {
            ASSERT_EQ(area[i], '\x7E') << c.format << " size " << c.size;
            ASSERT_EQ(area[kGuard + c.size + i], '\x7E') << c.format << " size " << c.size;
        }
    }
}

// Longer than wsprintfA's 1024 characters, cut only by the buffer.
TEST(PlatformFormat, NoLimitButTheBuffer) {
    std::vector<char> big(3000, '\x7E');
    std::string text(2000, 't');
    EXPECT_EQ(PlatFormat(big.data(), 2500, "%s|%d", text.c_str(), 5), 2002);
    EXPECT_EQ(std::string(big.data()), text + "|5");
}

}  // namespace
