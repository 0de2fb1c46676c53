// The ZMODEM frame reader with arbitrary line bytes, read as a receiver reads:
// after a header that introduces data (ZFILE, ZDATA, ZSINIT, ZCOMMAND) the reader
// is told to expect subpackets with that header's check.
//
// Input:
//   mode    bits 0-1 the subpacket buffer's size (kZSubpacketMax, 1024, 64, or
//           bits 2-7 + 1 bytes); bit 2 (with bits 0-1 not 3) the reader starts
//           in a subpacket, bit 3 that subpacket has a CRC-32
//   then the line bytes (the rest of the input)
//
// Checks at every byte: the reader never holds more than the buffer's size nor
// writes past it; a header or subpacket is reported only with its check right,
// computed here bit by bit (not by the library's tables); a reported header and
// subpacket, encoded again by the library's encoders, read back the same; a
// subpacket's end is one of the four.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "engine/zframe.h"
#include "harness.h"

namespace {

uint16_t Crc16(const uint8_t *p, int32_t n) {
    uint16_t crc = 0;
    for (int32_t i = 0; i < n; i++) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; k++) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The value on the line: the complement of the register.
uint32_t Crc32(const uint8_t *p, int32_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (int32_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// True when raw[] holds the check of bytes[0..n) as it goes on the line.
bool CheckMatches(const uint8_t *bytes, int32_t n, const uint8_t *raw, bool crc32) {
    if (crc32) {
        uint32_t c = Crc32(bytes, n);
        return raw[0] == static_cast<uint8_t>(c) && raw[1] == static_cast<uint8_t>(c >> 8) &&
               raw[2] == static_cast<uint8_t>(c >> 16) && raw[3] == static_cast<uint8_t>(c >> 24);
    }
    uint16_t c = Crc16(bytes, n);
    return raw[0] == static_cast<uint8_t>(c >> 8) && raw[1] == static_cast<uint8_t>(c);
}

bool IntroducesData(uint8_t type) { return type == ZFILE || type == ZDATA || type == ZSINIT || type == ZCOMMAND; }

// Re-encodes the header just read and reads it back with a fresh reader.
void HeaderRoundTrip(const ZReader &z) {
    uint8_t out[kZHeaderMax];
    const uint8_t *p = z.Header + 1;
    int32_t n = z.HeaderKind == ZHEX ? ZEncodeHex(out, z.Header[0], p)
                                     : ZEncodeBin(out, z.Header[0], p, z.HeaderKind == ZBIN32, z.Header[0] & 1);
    if (n <= 0 || n > kZHeaderMax) fz::Fail("header encoded in %d bytes", n);
    ZReader back{};
    uint8_t none[1];
    int headers = 0;
    for (int32_t i = 0; i < n; i++) {
        ZEvent e = ZFeed(back, out[i], none, 0);
        if (e == kZHeader) headers++;
        else if (e != kZNone) fz::Fail("re-encoded header read back as event %d", e);
    }
    if (headers != 1 || memcmp(back.Header, z.Header, 5) != 0 || back.HeaderKind != z.HeaderKind)
        fz::Fail("re-encoded header type %d kind %c read back differently", z.Header[0], z.HeaderKind);
}

// Re-encodes the subpacket just read and reads it back with a fresh reader.
void DataRoundTrip(const ZReader &z, const uint8_t *data) {
    std::vector<uint8_t> out(static_cast<size_t>(ZEncodedMax(z.Length)));
    bool escCtl = z.Length & 1;
    int32_t n = ZEncodeData(out.data(), data, z.Length, z.End, z.Crc32 != 0, escCtl);
    if (n <= 0 || n > ZEncodedMax(z.Length)) fz::Fail("subpacket of %d encoded in %d bytes", z.Length, n);
    ZReader back{};
    ZExpectData(back, z.Crc32 != 0);
    std::vector<uint8_t> got(static_cast<size_t>(z.Length) + 1);
    int subpackets = 0;
    for (int32_t i = 0; i < n; i++) {
        ZEvent e = ZFeed(back, out[static_cast<size_t>(i)], got.data(), z.Length);
        if (e == kZData) subpackets++;
        else if (e != kZNone) fz::Fail("re-encoded subpacket read back as event %d", e);
    }
    if (subpackets != 1 || back.Length != z.Length || back.End != z.End ||
        memcmp(got.data(), data, static_cast<size_t>(z.Length)) != 0)
        fz::Fail("re-encoded subpacket of %d read back differently", z.Length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    BuildCrcTable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    fz::Input in(input, size);
    const uint8_t mode = in.Byte();
    static const int32_t kCaps[3] = {kZSubpacketMax, 1024, 64};
    const int32_t cap = (mode & 3) == 3 ? (mode >> 2) + 1 : kCaps[mode & 3];
    // The buffer is exactly cap bytes long, so AddressSanitizer sees any write
    // past it; the copy of what it held checks that a subpacket is reported whole.
    std::vector<uint8_t> buf(static_cast<size_t>(cap));
    ZReader z{};
    if ((mode & 3) != 3 && (mode & 4)) ZExpectData(z, (mode & 8) != 0);
    size_t n = 0;
    const uint8_t *line = in.Rest(&n);
    for (size_t i = 0; i < n; i++) {
        ZEvent e = ZFeed(z, line[i], buf.data(), cap);
        if (z.Length < 0 || z.Length > cap) fz::Fail("byte %zu: Length %d, buffer %d", i, z.Length, cap);
        if (z.Got < 0 || z.Got > 9) fz::Fail("byte %zu: Got %d", i, z.Got);
        switch (e) {
        case kZNone:
        case kZBadHeader:
        case kZBadData:
        case kZCancel:
            break;
        case kZHeader: {
            bool crc32 = z.HeaderKind == ZBIN32;
            if (z.HeaderKind != ZHEX && z.HeaderKind != ZBIN && !crc32) fz::Fail("header kind %d", z.HeaderKind);
            if (!CheckMatches(z.Header, 5, z.Raw + 5, crc32))
                fz::Fail("byte %zu: header type %d reported with a wrong check", i, z.Header[0]);
            HeaderRoundTrip(z);
            if (IntroducesData(z.Header[0])) ZExpectData(z, crc32);
            break;
        }
        case kZData: {
            if (z.End != ZCRCE && z.End != ZCRCG && z.End != ZCRCQ && z.End != ZCRCW) fz::Fail("subpacket end %d", z.End);
            std::vector<uint8_t> checked(buf.begin(), buf.begin() + z.Length);
            checked.push_back(z.End);
            if (!CheckMatches(checked.data(), z.Length + 1, z.Raw, z.Crc32 != 0))
                fz::Fail("byte %zu: subpacket of %d reported with a wrong check", i, z.Length);
            DataRoundTrip(z, buf.data());
            break;
        }
        default:
            fz::Fail("byte %zu: event %d", i, e);
        }
    }
    return 0;
}
