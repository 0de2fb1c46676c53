// Check values and the data fields that only the sender builds: packet 0 and the
// end-of-batch packet.
#include <cstring>

#include "engine/engine.h"
#include "platform/platform.h"

uint16_t CrcEntry(uint16_t data, uint16_t poly, uint16_t accum) {
    data = static_cast<uint16_t>(data << 8);
    for (int i = 0; i < 8; i++) {
        if ((accum ^ data) & 0x8000)
            accum = static_cast<uint16_t>((accum << 1) ^ poly);
        else
            accum = static_cast<uint16_t>(accum << 1);
        data = static_cast<uint16_t>(data << 1);
    }
    return accum;
}

void BuildCrcTable() {
    for (int i = 0; i < 256; i++) g_CrcTable[i] = CrcEntry(static_cast<uint16_t>(i), 0x1021, 0);
    // One more zero byte after each entry of the slice before.
    for (int i = 0; i < 256; i++) {
        uint16_t c = g_CrcTable[i];
        for (int k = 0; k < 7; k++) {
            c = UpdateCrc(c, 0);
            g_CrcSlices[k][i] = c;
        }
    }
}

uint16_t UpdateCrcBlock(uint16_t crc, const uint8_t *data, int32_t count) {
    // The CRC is linear: the CRC of eight bytes from a CRC c is that of the same
    // bytes with c's two bytes added into the first two, from 0, and that is the
    // sum of each byte's CRC followed by the zero bytes after it.
    const uint16_t(&s)[7][256] = g_CrcSlices;
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t *d = data + i;
        crc = static_cast<uint16_t>(s[6][d[0] ^ (crc >> 8)] ^ s[5][d[1] ^ (crc & 0xFF)] ^ s[4][d[2]] ^ s[3][d[3]] ^
                                    s[2][d[4]] ^ s[1][d[5]] ^ s[0][d[6]] ^ g_CrcTable[d[7]]);
    }
    for (; i < count; i++) crc = UpdateCrc(crc, data[i]);
    return crc;
}

uint16_t ComputeCheck(const uint8_t *data, int32_t count, uint8_t start) {
    const uint16_t check = 0;
    if (start == NAK) {
        uint8_t sum = 0;
        for (int32_t i = 0; i < count; i++) sum = static_cast<uint8_t>(sum + data[i]);
        return sum;
    }
    return UpdateCrcBlock(check, data, count);
}

void BuildPacketZero(PortRecord &r) {
    r.PacketSize = 128;
    memset(r.Data, 0, 128);
    char *data = reinterpret_cast<char *>(r.Data);
    int32_t n = CopyBaseName(data, r.FileName);
    PlatFormat(r.SizeText, sizeof r.SizeText, "%ld", r.FileSize);
    // Name (64 at most), NUL and at most 10 digits leave NULs after the size.
    CopyBounded(data + n + 1, r.SizeText, 128 - n - 2);
}

void BuildEndOfBatch(PortRecord &r) {
    r.PacketSize = 128;
    memset(r.Data, 0, 128);
}
