// A scripted peer on the virtual null-modem: the library drives port 0, the test
// plays port 1 byte by byte. Header-only, since the test program is built from the
// *_test.cpp files and support.cpp alone.
//
// The check values here are computed bit by bit, not through the library's
// table, so a wrong table or a wrong byte order in the library cannot cancel out
// against the same mistake in the test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace kttest {
namespace peer {

constexpr int32_t kLib = 0;   // the port the library drives
constexpr int32_t kPeer = 1;  // the test's end of the cable

constexpr char kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;

inline std::string Bytes(char c, size_t n = 1) { return std::string(n, c); }

// CRC-16/XMODEM, one bit at a time.
inline uint16_t Crc16(const std::string &data) {
    uint16_t crc = 0;
    for (unsigned char b : data) {
        crc = static_cast<uint16_t>(crc ^ (b << 8));
        for (int i = 0; i < 8; i++)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline uint8_t Sum8(const std::string &data) {
    unsigned sum = 0;
    for (unsigned char b : data) sum += b;
    return static_cast<uint8_t>(sum);
}

enum class Check { Sum, Crc };

inline Check CheckFor(char start) { return start == kNak ? Check::Sum : Check::Crc; }

inline std::string CheckBytes(const std::string &data, Check check) {
    if (check == Check::Sum) return Bytes(static_cast<char>(Sum8(data)));
    uint16_t crc = Crc16(data);
    return {static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

// A data field of n bytes: text, then fill.
inline std::string Field(std::string text, size_t n = 128, char fill = 0x1A) {
    text.resize(std::max(n, text.size()), fill);
    return text;
}

// Packet 0's field: the name, its NUL, then whatever the sender puts after it,
// NUL-filled to n bytes.
inline std::string ZeroField(const std::string &name, const std::string &rest, size_t n = 128) {
    return Field(name + '\0' + rest, n, '\0');
}

// A whole packet as a sender puts it on the line; the header follows the size.
inline std::string Packet(int block, const std::string &data, Check check) {
    std::string p;
    p += data.size() == 1024 ? kStx : kSoh;
    p += static_cast<char>(block & 0xFF);
    p += static_cast<char>(255 - (block & 0xFF));
    return p + data + CheckBytes(data, check);
}

// Equal byte strings; on a difference tells the lengths and the first offset that
// differs instead of printing kilobytes of binary.
inline ::testing::AssertionResult SameBytes(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    return ::testing::AssertionFailure() << got.size() << " bytes, " << want.size() << " expected, first difference at offset " << i;
}

// The library on port 0 of a virtual null-modem whose port 1 the test plays. Every
// line the library emits is collected into lines_ as it is produced, so the ring
// of 20 never wraps under a long test.
class LinkTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(rvxLink(kLib, kPeer), 0);
        // Unpaced: a byte put on one end can be read at the other at once, so the
        // fake clock moves only when a test moves it.
        rvxSetLine(kLib, RVX_LINE_BAUD, 0);
        rvxSetLine(kPeer, RVX_LINE_BAUD, 0);
        Acquire(kLib, kLib);
        // These scripts expect each answer within the calls that follow their
        // bytes, without moving the clock; the receiver's quiet check after an
        // unsized EOT has tests of its own.
        g_Settings.EotQuietCheck = 0;
        dir_ = TempDir();
        ASSERT_GT(ktSetString(kLib, StrDirectory, dir_.c_str()), 0);
        Drain(kLib);  // the version line
    }

    // One ktDriver call.
    int32_t Step() {
        int32_t r = ktDriver(kLib);
        Keep();
        return r;
    }

    void Keep() {
        for (std::string &l : Drain(kLib)) lines_.push_back(l);
    }

    void Put(const std::string &bytes) {
        ASSERT_EQ(rvxPutBuffer(kPeer, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
    }

    // Everything the library has written that the peer has not read yet.
    std::string Take() {
        std::string s;
        for (int32_t c; (c = rvxGetChar(kPeer)) >= 0;) s.push_back(static_cast<char>(c));
        return s;
    }

    bool HasLine(const std::string &line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

    std::string Lines() const {
        std::string all;
        for (const std::string &l : lines_) all += "  [" + l + "]\n";
        return all;
    }

    static int32_t Par(int32_t code) { return ktGetParameter(kLib, code); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::vector<std::string> lines_;
};

}  // namespace peer
}  // namespace kttest
