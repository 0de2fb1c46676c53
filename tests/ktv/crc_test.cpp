// The check values of a packet: CRC-16/XMODEM by table and the 8-bit checksum.
// A wrong table entry or a reflected CRC only shows against known vectors and a
// bit-by-bit reference, never against the table-driven code itself.
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support.h"

namespace {

// CRC-16/XMODEM computed one bit at a time, independent of CrcTable.
uint16_t BitwiseCrc(uint16_t crc, const std::string &bytes) {
    for (unsigned char b : bytes) {
        crc = static_cast<uint16_t>(crc ^ (b << 8));
        for (int i = 0; i < 8; i++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint16_t Check(const std::string &bytes, uint8_t start) {
    return ComputeCheck(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int32_t>(bytes.size()), start);
}

class CrcTest : public kttest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        memset(g_CrcTable, 0, sizeof g_CrcTable);
        BuildCrcTable();
    }
};

TEST_F(CrcTest, TableEntriesAreXmodemValues) {
    const std::vector<std::pair<int, uint16_t>> cases = {
        {0x00, 0x0000}, {0x01, 0x1021}, {0x02, 0x2042}, {0x80, 0x9188}, {0xFF, 0x1EF0},
    };
    for (const auto &c : cases) EXPECT_EQ(g_CrcTable[c.first], c.second) << "entry " << c.first;
}

TEST_F(CrcTest, EveryTableEntryIsTheCrcOfItsByte) {
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(g_CrcTable[i], BitwiseCrc(0, std::string(1, static_cast<char>(i)))) << "entry " << i;
}

TEST_F(CrcTest, CrcEntryRunsTheByteIntoTheAccumulator) {
    // The accumulator and the polynomial are real inputs, not just 0 and 0x1021.
    const std::vector<uint16_t> accums = {0x0000, 0x0001, 0x1234, 0x8000, 0xFFFF};
    for (uint16_t a : accums)
        for (int d : {0x00, 0x01, 0x5A, 0x80, 0xFF})
            EXPECT_EQ(CrcEntry(static_cast<uint16_t>(d), 0x1021, a), BitwiseCrc(a, std::string(1, static_cast<char>(d))))
                << "accum " << a << " data " << d;
    EXPECT_EQ(CrcEntry(0x01, 0x8005, 0), 0x8005);
    EXPECT_EQ(CrcEntry(0x00, 0x8005, 0), 0x0000);
}

TEST_F(CrcTest, KnownVectors) {
    struct Case {
        std::string bytes;
        uint16_t crc;
    };
    // A 3-byte file in its first packet, filled with the pad byte.
    std::string padded = "abc" + std::string(125, '\x1A');
    // Packet 0 of REPORT.TXT, 987 bytes long.
    std::string packetZero = std::string("REPORT.TXT") + '\0' + "987" + std::string(114, '\0');
    const std::vector<Case> cases = {
        {"abc", 0x9DD6},
        {"123456789", 0x31C3},
        {std::string(1, '\0'), 0x0000},
        {std::string(1024, '\0'), 0x0000},
        {"", 0x0000},
        {padded, 0x1716},
        {packetZero, 0xAD68},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Check(c.bytes, 'C'), c.crc) << "length " << c.bytes.size();
        uint16_t crc = 0;
        for (unsigned char b : c.bytes) crc = UpdateCrc(crc, b);
        EXPECT_EQ(crc, c.crc) << "length " << c.bytes.size();
    }
}

TEST_F(CrcTest, UpdateCrcMatchesBitwiseReferenceOnRandomData) {
    for (uint32_t seed = 1; seed <= 8; seed++) {
        std::string bytes = kttest::RandomBytes(1024, seed);
        EXPECT_EQ(Check(bytes, 'C'), BitwiseCrc(0, bytes)) << "seed " << seed;
    }
}

TEST_F(CrcTest, BlockFormMatchesBitwiseReferenceForEveryLengthAndStart) {
    // Eight bytes a step and the bytes left over: every remainder, from CRCs that
    // are not 0 (a ZMODEM subpacket carries one on), at offsets that are not
    // aligned.
    const std::string bytes = kttest::RandomBytes(1100, 77);
    for (uint16_t start : {0x0000, 0x0001, 0x1D0F, 0x8000, 0xFFFF})
        for (int32_t offset : {0, 1, 3, 7})
            for (int32_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 128, 1024, 1027}) {
                const std::string part = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(n));
                EXPECT_EQ(UpdateCrcBlock(start, reinterpret_cast<const uint8_t *>(part.data()), n),
                          BitwiseCrc(start, part))
                    << "start " << start << " offset " << offset << " length " << n;
            }
}

TEST_F(CrcTest, StartCharacterChoosesCheck) {
    // Only NAK selects the checksum; 'G' and anything else give CRC-16.
    const std::string abc = "abc";
    EXPECT_EQ(Check(abc, NAK), 0x26);
    EXPECT_EQ(Check(abc, 'C'), 0x9DD6);
    EXPECT_EQ(Check(abc, 'G'), 0x9DD6);
    EXPECT_EQ(Check(abc, 0), 0x9DD6);
    EXPECT_EQ(Check(abc, 'N'), 0x9DD6);
}

TEST_F(CrcTest, ChecksumIsUnsignedSumModulo256) {
    struct Case {
        std::string bytes;
        uint16_t sum;
    };
    const std::vector<Case> cases = {
        {"abc", 0x26},
        {std::string(128, '\xFF'), 0x80},
        {std::string(1, '\x80'), 0x80},
        {std::string(2, '\x80'), 0x00},
        {"abc" + std::string(125, '\x1A'), 0xD8},
        {std::string(1024, '\xFF'), 0x00},
        {"", 0x00},
    };
    for (const Case &c : cases) {
        uint16_t sum = Check(c.bytes, NAK);
        // The high byte stays 0 so the 16-bit compare with the received byte works.
        EXPECT_EQ(sum, c.sum) << "length " << c.bytes.size();
    }
}

TEST_F(CrcTest, AcquireBuildsTheTable) {
    memset(g_CrcTable, 0, sizeof g_CrcTable);
    memset(g_CrcSlices, 0, sizeof g_CrcSlices);
    Acquire(0, 0);
    EXPECT_EQ(g_CrcTable[1], 0x1021);
    EXPECT_EQ(g_CrcTable[255], 0x1EF0);
    const std::string bytes = kttest::RandomBytes(1024, 5);
    EXPECT_EQ(Check(bytes, 'C'), BitwiseCrc(0, bytes));
}

}  // namespace
