// ZMODEM frames (see zframe.h). Placeholder until the codec lands.
#include "engine/zframe.h"

uint32_t ZCrc32Update(uint32_t crc, uint8_t) { return crc; }
int32_t ZEncodeHex(uint8_t *, uint8_t, const uint8_t *) { return 0; }
int32_t ZEncodeBin(uint8_t *, uint8_t, const uint8_t *, bool, bool) { return 0; }
int32_t ZEncodeData(uint8_t *, const uint8_t *, int32_t, uint8_t, bool, bool) { return 0; }
void ZExpectHeader(ZReader &z) { z = ZReader{}; }
void ZExpectData(ZReader &z, bool crc32) {
    z = ZReader{};
    z.WantData = 1;
    z.Crc32 = crc32;
}
ZEvent ZFeed(ZReader &, uint8_t, uint8_t *, int32_t) { return kZNone; }
