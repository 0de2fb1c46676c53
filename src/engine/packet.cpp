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
}

uint16_t ComputeCheck(const uint8_t *data, int32_t count, uint8_t start) {
    uint16_t check = 0;
    if (start == NAK) {
        uint8_t sum = 0;
        for (int32_t i = 0; i < count; i++) sum = static_cast<uint8_t>(sum + data[i]);
        return sum;
    }
    for (int32_t i = 0; i < count; i++) check = UpdateCrc(check, data[i]);
    return check;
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
