// The receiver against a scripted sender on the virtual null-modem: what it
// answers to good, damaged, repeated, misplaced and short packets, how it reads
// packet 0, what it writes to disk, and how a transfer ends.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "peer.h"

namespace {

using kttest::FakeClock;
using kttest::RandomBytes;
using kttest::ReadFile;
using namespace kttest::peer;

// A case prints as its name in failure messages.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    return os << c.name;
}

const std::string kAckC = std::string(1, kAck) + 'C';
const std::string kCan3 = Bytes(kCan, 3);

class ReceiverTest : public LinkTest {
  protected:
    // Arms the port and runs it until its first start character is on the line.
    void Arm(const char *name, char start, bool batch) {
        check_ = CheckFor(start);
        ASSERT_EQ(ktStartRx(kLib, name, start, batch ? 1 : 0), 1);
        ASSERT_EQ(Run(10), Bytes(start));
        ASSERT_EQ(Par(ParState), RX_AWAIT_FIRST);
    }

    // Puts bytes on the line, runs the receiver, returns what it answered. No time
    // passes, so the extra calls only find nothing more to read.
    std::string Send(const std::string &bytes, int calls = 60) {
        Put(bytes);
        return Run(calls);
    }

    std::string Run(int calls) {
        for (int i = 0; i < calls; i++)
            if (Step() <= 0) break;
        return Take();
    }

    std::string Pkt(int block, const std::string &data) const { return Packet(block, data, check_); }

    // The names in the directory, sorted.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Check check_ = Check::Crc;
};

const std::string kEnd = Packet(0, Bytes('\0', 128), Check::Crc);

std::string Zero(const std::string &name, const std::string &size) {
    return Packet(0, ZeroField(name, size), Check::Crc);
}

// ---------------------------------------------------------------------------
// Single file

struct SingleCase {
    const char *name;
    char start;
    size_t size;
};

class ReceiverSingleFile : public ReceiverTest, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(ReceiverSingleFile, PacketsAreWrittenWholeAndEotEnds) {
    const SingleCase &c = GetParam();
    Arm("out.bin", c.start, false);
    const std::string first = RandomBytes(c.size, 1);
    const std::string last = Field("abc");
    EXPECT_EQ(Send(Pkt(1, first)), Bytes(kAck));
    EXPECT_EQ(Send(Pkt(2, last)), Bytes(kAck));
    EXPECT_EQ(Send(Bytes(kEot)), Bytes(kAck));
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(Par(ParAckCount), 2);
    EXPECT_EQ(Par(ParNakCount), 0);
    EXPECT_EQ(Par(ParBytesReceived), static_cast<int32_t>(c.size + 128));
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), first + last));  // the sender's fill is kept
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverSingleFile,
                         ::testing::Values(SingleCase{"Crc", 'C', 128}, SingleCase{"Checksum", kNak, 128},
                                           SingleCase{"OneKWithChecksum", kNak, 1024},
                                           SingleCase{"OneKWithCrc", 'C', 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, WholeExchangeInOneWriteIsTakenInOrder) {
    Arm("out.bin", 'C', false);
    const std::string a = RandomBytes(128, 2), b = RandomBytes(1024, 3);
    EXPECT_EQ(Send(Pkt(1, a) + Pkt(2, b) + kEot), Bytes(kAck, 3));
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), a + b));
}

// An EOT with no announced size to check it against is taken only once the line
// stays quiet after it: a packet header damaged into EOT is followed at once by
// the rest of its packet, which is discarded and asked for again.
TEST_F(ReceiverTest, UnsizedEotIsAckedOnlyAfterTheLineStaysQuiet) {
    g_Settings.EotQuietCheck = 1;
    const uint32_t quiet = 1000 / 20;
    Arm("out.bin", 'C', false);
    const std::string a = RandomBytes(128, 4), b = RandomBytes(128, 5);
    ASSERT_EQ(Send(Pkt(1, a)), Bytes(kAck));

    // Packet 2 with its header turned into EOT: NAK, and nothing of it is written.
    std::string damaged = Pkt(2, b);
    damaged[0] = static_cast<char>(kEot);
    EXPECT_EQ(Send(damaged), Bytes(kNak));
    EXPECT_EQ(Par(ParState), RX_AWAIT_HEADER);

    // The packet again, then a real EOT: no answer while the quiet time runs.
    ASSERT_EQ(Send(Pkt(2, b)), Bytes(kAck));
    EXPECT_EQ(Send(Bytes(kEot)), "");
    FakeClock::Advance(quiet);
    EXPECT_EQ(Run(5), "");
    FakeClock::Advance(1);
    EXPECT_EQ(Run(5), Bytes(kAck));
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), a + b));
}

TEST_F(ReceiverTest, BlockNumbersWrapPast255AndARepeatOfBlock0IsNotWrittenTwice) {
    Arm("out.bin", 'C', false);
    const std::string content = RandomBytes(258 * 128, 4);
    for (int i = 1; i <= 258; i++) {
        const std::string p = Pkt(i, content.substr(static_cast<size_t>(i - 1) * 128, 128));
        ASSERT_EQ(Send(p, 12), Bytes(kAck)) << "packet " << i;
        if (i == 256) {
            ASSERT_EQ(Send(p, 12), Bytes(kAck)) << "repeat of packet 256";
        }
    }
    EXPECT_EQ(Send(Bytes(kEot)), Bytes(kAck));
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), content));
}

// ---------------------------------------------------------------------------
// Packet 0

struct ZeroCase {
    const char *name;
    std::string field;  // packet 0's data field
    std::string end;    // the end-of-batch packet's data field
    size_t length;      // of the file received
};

std::string WithTail(std::string field, char a, char b) {
    field[126] = a;
    field[127] = b;
    return field;
}

class ReceiverPacketZero : public ReceiverTest, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(ReceiverPacketZero, FileIsNamedAndCutByPacketZero) {
    const ZeroCase &c = GetParam();
    Arm("", 'C', true);
    const std::string content = Field(RandomBytes(1234, 5), 1280);  // 9 x 128 + 82 and fill
    EXPECT_EQ(Send(Pkt(0, c.field)), kAckC);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(Send(Pkt(i + 1, content.substr(static_cast<size_t>(i) * 128, 128))), Bytes(kAck)) << i;
    EXPECT_EQ(Send(Bytes(kEot)), kAckC);  // and the next file is asked for
    EXPECT_EQ(Send(Pkt(0, c.end)), Bytes(kAck));
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(Entries(), std::vector<std::string>{"data.bin"});
    EXPECT_TRUE(SameBytes(ReadFile(Path("data.bin")), content.substr(0, c.length)));
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, ReceiverPacketZero,
    ::testing::Values(ZeroCase{"SizeOnly", ZeroField("data.bin", "1234"), Bytes('\0', 128), 1234},
                      // name, size, mtime, mode, serial, files and bytes left; block count at 126
                      ZeroCase{"FieldsAfterTheSize",
                               WithTail(ZeroField("data.bin", "1234 14554023041 100644 0 1 1234"), '\x0A', '\0'),
                               WithTail(Bytes('\0', 128), '\x01', '\x02'), 1234},
                      ZeroCase{"SentWithStx", ZeroField("data.bin", "1234", 1024), Bytes('\0', 1024), 1234},
                      ZeroCase{"NoSizeWritesWholePackets", ZeroField("data.bin", ""), Bytes('\0', 128), 1280}),
    [](const auto &info) { return std::string(info.param.name); });

// Two files of a YMODEM batch never become one: YMODEM cannot skip a file, so
// a name the batch stored already, or (when asked) one that exists, is stored
// under the first free "NAME.N", and the application is told.
struct BatchNameCase {
    const char *name;
    int32_t existing;                    // ParExisting
    std::vector<std::string> before;     // files there before the batch
    std::vector<std::string> sent;       // names in the packets 0
    std::vector<std::string> stored;     // where each file went
    std::vector<int32_t> reasons;        // ParFileReason of each file's event
};

class ReceiverBatchNames : public ReceiverTest, public ::testing::WithParamInterface<BatchNameCase> {};

TEST_P(ReceiverBatchNames, EachFileKeepsAFileOfItsOwn) {
    const BatchNameCase &c = GetParam();
    ASSERT_EQ(ktSetParameter(kLib, ParExisting, c.existing), c.existing);
    for (const std::string &f : c.before) kttest::WriteFile(Path(f), "before");
    Arm("", 'C', true);
    for (size_t i = 0; i < c.sent.size(); i++) {
        const std::string data = "file " + std::to_string(i);
        EXPECT_EQ(Send(Zero(c.sent[i], std::to_string(data.size()))), kAckC) << Lines();
        EXPECT_EQ(Send(Pkt(1, Field(data))), Bytes(kAck));
        Put(Bytes(kEot));
        std::string out;
        int32_t kind = 0, why = -1;
        char name[100] = "";
        for (int k = 0; k < 20 && kind == 0; k++) {
            Step();
            kind = Par(ParFileEvent);
            why = Par(ParFileReason);
            ktGetFileName(kLib, name, sizeof name);
        }
        EXPECT_EQ(kind, KT_FILE_DONE) << i;
        EXPECT_EQ(why, c.reasons[i]) << i;
        EXPECT_EQ(std::string(name), c.stored[i]);
        Run(20);
        Take();
    }
    EXPECT_EQ(Send(Pkt(0, Bytes('\0', 128))), Bytes(kAck));
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    for (size_t i = 0; i < c.sent.size(); i++)
        EXPECT_EQ(ReadFile(Path(c.stored[i])), "file " + std::to_string(i)) << c.stored[i];
    for (const std::string &f : c.before)
        if (std::find(c.stored.begin(), c.stored.end(), f) == c.stored.end()) {
            EXPECT_EQ(ReadFile(Path(f)), "before");
        }
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, ReceiverBatchNames,
    ::testing::Values(BatchNameCase{"SameNameTwice", KT_EXISTING_REPLACE, {}, {"a/x.txt", "b/x.txt"},
                                    {"x.txt", "x.txt.1"}, {KT_WHY_NONE, KT_WHY_RENAMED}},
                      BatchNameCase{"CutToTheSameBaseName", KT_EXISTING_REPLACE, {},
                                    {std::string(64, 'n') + "-first", std::string(64, 'n') + "-second"},
                                    {std::string(64, 'n'), std::string(64, 'n') + ".1"},
                                    {KT_WHY_NONE, KT_WHY_RENAMED}},
                      BatchNameCase{"ExistingIsReplacedByDefault", KT_EXISTING_REPLACE, {"x.txt"}, {"x.txt"},
                                    {"x.txt"}, {KT_WHY_NONE}},
                      BatchNameCase{"ExistingIsKeptWhenAsked", KT_EXISTING_KEEP, {"x.txt", "x.txt.1"}, {"x.txt"},
                                    {"x.txt.2"}, {KT_WHY_RENAMED}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, PacketZeroWithoutNulIsNotReadBeyondItsField) {
    Arm("", 'C', true);
    // The first file's 1024-byte packet leaves a NUL and the digit 5 just behind
    // where the next packet 0's 128-byte field ends.
    const std::string big = Bytes('Z', 128) + '\0' + "5" + Bytes('\0', 894);
    EXPECT_EQ(Send(Zero("first", "1024")), kAckC);
    EXPECT_EQ(Send(Pkt(1, big)), Bytes(kAck));
    EXPECT_EQ(Send(Bytes(kEot)), kAckC);

    const std::string data = RandomBytes(128, 6);
    EXPECT_EQ(Send(Pkt(0, Bytes('B', 128))), kAckC);
    EXPECT_EQ(Send(Pkt(1, data)), Bytes(kAck));
    EXPECT_EQ(Send(Bytes(kEot)), kAckC);
    EXPECT_EQ(Send(kEnd), Bytes(kAck));
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    const std::string name(64, 'B');
    EXPECT_EQ(Entries(), (std::vector<std::string>{name, "first"}));
    EXPECT_TRUE(SameBytes(ReadFile(Path(name)), data));  // no size: the whole packet
    EXPECT_TRUE(SameBytes(ReadFile(Path("first")), big));
}

struct SizeCase {
    const char *name;
    const char *size;
    bool taken;
};

class ReceiverAnnouncedSize : public ReceiverTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReceiverAnnouncedSize, SizeBeyondASigned32BitCountIsRefused) {
    const SizeCase &c = GetParam();
    Arm("", 'C', true);
    const std::string answer = Send(Zero("huge", c.size));
    if (c.taken) {
        EXPECT_EQ(answer, kAckC);
        EXPECT_EQ(Par(ParFileSize), 2147483647);
        EXPECT_EQ(Entries(), std::vector<std::string>{"huge"});
    } else {
        EXPECT_EQ(answer, kCan3);
        EXPECT_EQ(Par(ParState), 0);
        EXPECT_EQ(Par(ParErrorCode), KT_CANNOT_OPEN_FILE);
        EXPECT_EQ(Par(ParErrorState), RX_STORE);
        EXPECT_TRUE(Entries().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverAnnouncedSize,
                         ::testing::Values(SizeCase{"Largest", "2147483647", true},
                                           SizeCase{"TwoGiB", "2147483648", false},
                                           SizeCase{"FourGiBWouldWrapToZero", "4294967296", false},
                                           SizeCase{"TwentyDigits", "99999999999999999999", false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct NameCase {
    const char *name;
    const char *sent;
    const char *created;  // null: refused
};

class ReceiverHostileName : public ReceiverTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceiverHostileName, OnlyTheBaseNameIsCreatedInsideTheDirectory) {
    const NameCase &c = GetParam();
    Arm("", 'C', true);
    const std::string answer = Send(Zero(c.sent, "3"));
    if (!c.created) {
        EXPECT_EQ(answer, kCan3);
        EXPECT_EQ(Par(ParErrorCode), KT_CANNOT_OPEN_FILE);
        EXPECT_EQ(Par(ParErrorState), RX_STORE);
        EXPECT_TRUE(Entries().empty());
        return;
    }
    EXPECT_EQ(answer, kAckC);
    EXPECT_EQ(Send(Pkt(1, Field("abc"))), Bytes(kAck));
    EXPECT_EQ(Send(Bytes(kEot)), kAckC);
    EXPECT_EQ(Send(kEnd), Bytes(kAck));
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_EQ(Entries(), std::vector<std::string>{c.created});
    EXPECT_EQ(ReadFile(Path(c.created)), "abc");
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverHostileName,
                         ::testing::Values(NameCase{"ParentDirectories", "../../x", "x"},
                                           NameCase{"DriveAndBackslash", "C:\\x", "x"},
                                           NameCase{"AbsolutePath", "/etc/x", "x"},
                                           NameCase{"AllSeparators", "a:b/c\\d", "d"},
                                           NameCase{"EmptyBaseName", "dir/", nullptr},
                                           NameCase{"ParentItself", "..", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Scripted exchanges: what each packet or byte is answered with, and how the
// transfer ends.

struct Exchange {
    std::string send;
    std::string answer;  // all the receiver says to it, within `ms`
    uint32_t ms = 0;     // the clock moves this far after the bytes, in steps of 10
};

struct ScriptCase {
    const char *name;
    char start;
    bool batch;
    std::vector<Exchange> script;
    int32_t code;
    int32_t errorState;  // 0 after a success: a success leaves it as it was
    std::vector<std::pair<std::string, std::string>> files;  // the whole directory afterwards
};

const std::string kOne = Field("one"), kTwo = Field("two"), kThree = Field("three");
const std::string P1 = Packet(1, kOne, Check::Crc), P2 = Packet(2, kTwo, Check::Crc), P3 = Packet(3, kThree, Check::Crc);

std::string Damaged(std::string packet) {
    packet.back() = static_cast<char>(packet.back() ^ 0x01);
    return packet;
}

std::string WithByte(std::string packet, size_t at, char byte) {
    packet[at] = byte;
    return packet;
}

class ReceiverScript : public ReceiverTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ReceiverScript, AnswersAndEnding) {
    const ScriptCase &c = GetParam();
    Arm(c.batch ? "" : "out.bin", c.start, c.batch);
    for (size_t i = 0; i < c.script.size(); i++) {
        std::string answer = Send(c.script[i].send);
        for (uint32_t t = 0; t < c.script[i].ms && Par(ParState) != 0; t += 10) {
            FakeClock::Advance(10);
            answer += Run(4);
        }
        EXPECT_EQ(answer, c.script[i].answer) << "exchange " << i << "\n" << Lines();
    }
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
    EXPECT_EQ(Par(ParErrorState), c.errorState);
    std::vector<std::string> names;
    for (const auto &f : c.files) {
        names.push_back(f.first);
        EXPECT_EQ(ReadFile(Path(f.first)), f.second) << f.first;
    }
    EXPECT_EQ(Entries(), names);
}

const std::string kAckStr = Bytes(kAck), kNakStr = Bytes(kNak), kEotStr = Bytes(kEot);

INSTANTIATE_TEST_SUITE_P(
    Receiver, ReceiverScript,
    ::testing::Values(
        // damage where a packet begins: the rest of the packet is discarded, the
        // line goes quiet, NAK, and the packet sent again is taken
        ScriptCase{"DamagedHeaderIsNakedOnceQuiet", 'C', false,
                   {{P1, kAckStr}, {WithByte(P2, 0, 'A'), "", 90}, {"", kNakStr, 20}, {P2, kAckStr},
                    {kEotStr, kAckStr}},
                   0, 0, {{"out.bin", kOne + kTwo}}},
        ScriptCase{"DamagedBlockNumberIsNaked", 'C', false,
                   {{P1, kAckStr}, {WithByte(P2, 1, 0x07), kNakStr, 200}, {P2, kAckStr}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne + kTwo}}},
        ScriptCase{"DamagedComplementIsNaked", 'C', false,
                   {{WithByte(P1, 2, 0x00), kNakStr, 200}, {P1, kAckStr}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne}}},
        ScriptCase{"LoneCanForAHeaderIsNaked", 'C', false,
                   {{P1, kAckStr}, {Bytes(kCan), kNakStr, 200}, {P2, kAckStr}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne + kTwo}}},
        ScriptCase{"StrayByteBeforeAHeaderIsNaked", 'C', false,
                   {{P1, kAckStr}, {"A", kNakStr, 200}, {P2, kAckStr}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne + kTwo}}},
        // silence: the sender may be waiting for an ACK the line lost
        ScriptCase{"SilenceIsAnsweredWithNak", 'C', false,
                   {{P1, kAckStr}, {"", kNakStr, 1600}, {P1, kAckStr}, {P2, kAckStr}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne + kTwo}}},
        // what still ends
        ScriptCase{"TwoCansCancel", 'C', false, {{P1, kAckStr}, {Bytes(kCan, 2), ""}}, KT_CANCELLED,
                   RX_AWAIT_HEADER, {{"out.bin", kOne}}},
        ScriptCase{"TwoCansForTheFirstPacketCancel", 'C', false, {{Bytes(kCan, 2), ""}}, KT_CANCELLED,
                   RX_AWAIT_HEADER, {{"out.bin", ""}}},
        ScriptCase{"DamagedHeaderOutOfTriesEnds", 'C', false,
                   {{P1, kAckStr},
                    {"A", kNakStr, 200},
                    {"A", kNakStr, 200},
                    {"A", kNakStr, 200},
                    {"A", kCan3, 200}},
                   KT_OUT_OF_SYNC, RX_AWAIT_HEADER, {{"out.bin", kOne}}},
        ScriptCase{"DamagedBlockNumberOutOfTriesEnds", 'C', false,
                   {{Damaged(P1), kNakStr}, {Damaged(P1), kNakStr}, {Damaged(P1), kNakStr},
                    {WithByte(P1, 1, 9), kCan3, 200}},
                   KT_BAD_PACKET_NUMBER, RX_AWAIT_HEADER, {{"out.bin", ""}}},
        ScriptCase{"SilenceOutOfTriesTimesOut", 'C', false,
                   {{P1, kAckStr}, {"", Bytes(kNak, 3), 7000}}, KT_TIMED_OUT, RX_AWAIT_HEADER, {{"out.bin", kOne}}},
        ScriptCase{"OtherByteForTheFirstPacketAsksAgainOnceQuiet", 'C', false,
                   {{"A", "C", 200}, {P1, kAckStr}, {kEotStr, kAckStr}}, 0, 0, {{"out.bin", kOne}}},
        ScriptCase{"DamagedFirstPacketIsAskedForAgain", 'C', false,
                   {{WithByte(P1, 0, 0x41), "C", 200}, {P1, kAckStr}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne}}},
        // 'G' mode has no recovery: nothing would come again
        ScriptCase{"GModeDamagedHeaderEnds", 'G', false, {{P1, ""}, {"A", kCan3}}, KT_OUT_OF_SYNC, RX_AWAIT_HEADER,
                   {{"out.bin", kOne}}},
        ScriptCase{"GModeDamagedBlockNumberEnds", 'G', false, {{P1, ""}, {WithByte(P2, 1, 9), kCan3}},
                   KT_BAD_PACKET_NUMBER, RX_READ_COMPLEMENT, {{"out.bin", kOne}}},
        // an empty file goes as EOT alone, with no data packet (sx does so)
        ScriptCase{"EotAsTheFirstAnswerIsAnEmptyFile", 'C', false, {{kEotStr, kAckStr}}, 0, 0, {{"out.bin", ""}}},
        ScriptCase{"EotAsTheFirstAnswerUnderChecksum", kNak, false, {{kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", ""}}},
        ScriptCase{"EotBeforeTheFirstPacketZeroAsksAgain", 'C', true,
                   {{kEotStr, "C", 200}, {Zero("f", "3"), kAckC}, {Packet(1, Field("abc"), Check::Crc), kAckStr},
                    {kEotStr, kAckC}, {kEnd, kAckStr}},
                   0, 0, {{"f", "abc"}}},
        // block numbers
        ScriptCase{"RepeatedBlockIsAckedNotWrittenTwice", 'C', false,
                   {{P1, kAckStr}, {P1, kAckStr}, {P2, kAckStr}, {P2, kAckStr}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne + kTwo}}},
        ScriptCase{"BlockAheadEnds", 'C', false, {{P1, kAckStr}, {P3, kCan3}}, KT_BAD_PACKET_NUMBER, RX_VERIFY,
                   {{"out.bin", kOne}}},
        ScriptCase{"BlockFiveWhenOneIsAwaitedEnds", 'C', false, {{Packet(5, kOne, Check::Crc), kCan3}},
                   KT_BAD_PACKET_NUMBER, RX_VERIFY, {{"out.bin", ""}}},
        ScriptCase{"RepeatedPacketZeroIsAnsweredLikeItself", 'C', true,
                   {{Zero("f", "3"), kAckC},
                    {Zero("f", "3"), kAckC},
                    {Packet(1, Field("abc"), Check::Crc), kAckStr},
                    {kEotStr, kAckC},
                    {kEnd, kAckStr}},
                   0, 0, {{"f", "abc"}}},
        // 'G' mode
        ScriptCase{"GModeSendsNoAckButAcksEot", 'G', false, {{P1, ""}, {P2, ""}, {kEotStr, kAckStr}}, 0, 0,
                   {{"out.bin", kOne + kTwo}}},
        ScriptCase{"GModeBatchAcksOnlyEotAndTheEnd", 'G', true,
                   {{Zero("g.bin", "200"), "G"}, {P1, ""}, {P2, ""}, {kEotStr, kAckStr + "G"}, {kEnd, kAckStr}}, 0,
                   0, {{"g.bin", (kOne + kTwo).substr(0, 200)}}},
        ScriptCase{"GModeDamagedPacketEnds", 'G', false, {{P1, ""}, {Damaged(P2), kCan3}}, KT_RETRY_LIMIT,
                   RX_VERIFY, {{"out.bin", kOne}}},
        ScriptCase{"GModeGapEnds", 'G', false, {{P1, ""}, {P3, kCan3}}, KT_BAD_PACKET_NUMBER, RX_VERIFY,
                   {{"out.bin", kOne}}},
        // a 'G' sender takes any 'G' after its packet 0 as the go-ahead: after a
        // damaged packet 0 an EOT may end a file never named, and is no repeat
        ScriptCase{"GModeEotAfterADamagedPacketZeroEnds", 'G', true,
                   {{Zero("a", "3"), "G"},
                    {Packet(1, Field("abc"), Check::Crc), ""},
                    {kEotStr, kAckStr + "G"},
                    {Zero("b", "0").substr(1), "G", 200},
                    {kEotStr, kCan3}},
                   KT_OUT_OF_SYNC, RX_AWAIT_FIRST, {{"a", "abc"}}},
        ScriptCase{"GModeEotRepeatedForALostAckIsAckedAgain", 'G', true,
                   {{Zero("a", "3"), "G"},
                    {Packet(1, Field("abc"), Check::Crc), ""},
                    {kEotStr, kAckStr + "G"},
                    {kEotStr, kAckStr},
                    {kEnd, kAckStr}},
                   0, 0, {{"a", "abc"}}},
        // EOT in a batch
        ScriptCase{"EotRightAfterPacketZeroIsAnEmptyFile", 'C', true,
                   {{Zero("empty", "0"), kAckC},
                    {kEotStr, kAckC},
                    {Zero("next", "3"), kAckC},
                    {Packet(1, Field("abc"), Check::Crc), kAckStr},
                    {kEotStr, kAckC},
                    {kEnd, kAckStr}},
                   0, 0, {{"empty", ""}, {"next", "abc"}}},
        ScriptCase{"EarlyEotIsRefusedOnceAndTheFileCompletes", 'C', true,
                   {{Zero("f", "300"), kAckC},
                    {P1, kAckStr},
                    {kEotStr, kNakStr},
                    {P2, kAckStr},
                    {P3, kAckStr},
                    {kEotStr, kAckC},
                    {kEnd, kAckStr}},
                   0, 0, {{"f", (kOne + kTwo + kThree).substr(0, 300)}}},
        ScriptCase{"SecondEarlyEotEnds", 'C', true,
                   {{Zero("f", "300"), kAckC}, {P1, kAckStr}, {kEotStr, kNakStr}, {kEotStr, "\x18\x18\x18"}}, KT_EOT_NOT_ACKED,
                   RX_AWAIT_HEADER, {{"f", kOne}}},
        ScriptCase{"EarlyEotOfAnEmptyDataFileIsRefusedToo", 'C', true,
                   {{Zero("f", "300"), kAckC}, {kEotStr, kNakStr}, {kEotStr, "\x18\x18\x18"}}, KT_EOT_NOT_ACKED,
                   RX_AWAIT_HEADER, {{"f", ""}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The hold of an unsized EOT

// What the line brings while an unsized EOT is held decides it. Each row starts a
// single-file receive with one packet stored, then plays `line` in pieces: each
// piece is put, the receiver runs `calls` calls, the clock moves `ms`.
struct HoldCase {
    const char *name;
    std::vector<std::pair<std::string, uint32_t>> line;  // piece, ms after it
    std::string answer;  // all the receiver said after the packet
    int32_t state;       // 0 once ended
    int32_t timeUnit = 1000;
};

class ReceiverEotHold : public ReceiverTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(ReceiverEotHold, AnswerDependsOnWhatFollowsTheEot) {
    const HoldCase &c = GetParam();
    g_Settings.EotQuietCheck = 1;
    ASSERT_EQ(ktSetParameter(kLib, ParTimeUnit, c.timeUnit), c.timeUnit);
    Arm("out.bin", 'C', false);
    const std::string a = RandomBytes(128, 40);
    ASSERT_EQ(Send(Pkt(1, a)), Bytes(kAck));
    std::string answer;
    for (const auto &piece : c.line) {
        answer += Send(piece.first, 6);
        FakeClock::Advance(piece.second);
    }
    answer += Run(6);
    EXPECT_EQ(answer, c.answer) << Lines();
    EXPECT_EQ(Par(ParState), c.state);
    if (c.state == 0) {
        EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
        EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), a));
    }
}

// Packet 4 whose header the line turned into EOT: its block number is an EOT too.
std::string FourWithHeaderAsEot() {
    std::string p = Packet(4, Field("four"), Check::Crc);
    p[0] = kEot;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, ReceiverEotHold,
    ::testing::Values(
        HoldCase{"QuietLineConfirms", {{kEotStr, 51}}, kAckStr, 0},
        HoldCase{"NoAnswerBeforeTheQuiet", {{kEotStr, 50}}, "", RX_AWAIT_HEADER},
        // the sender repeats its EOT before the quiet is over: the repeat confirms it
        HoldCase{"ThirdEotConfirmsAtOnce", {{kEotStr, 1}, {kEotStr, 1}, {kEotStr, 0}}, kAckStr, 0},
        HoldCase{"RepeatThenQuietConfirms", {{kEotStr, 10}, {kEotStr, 51}}, kAckStr, 0},
        // with a unit of 1 ms the EOT's deadline is 5 ms: each repeat renews it
        HoldCase{"RepeatsRenewTheDeadline", {{kEotStr, 3}, {kEotStr, 3}, {kEotStr, 0}}, kAckStr, 0, 1},
        HoldCase{"TwoEotsInOneWriteThenQuiet", {{Bytes(kEot, 2), 51}}, kAckStr, 0},
        // a damaged header: the rest of the packet follows
        HoldCase{"RestOfAPacketIsNaked", {{FourWithHeaderAsEot(), 100}}, kNakStr, RX_AWAIT_HEADER},
        HoldCase{"BlockFourThenItsComplementIsNaked",
                 {{FourWithHeaderAsEot().substr(0, 2), 0}, {FourWithHeaderAsEot().substr(2), 100}}, kNakStr,
                 RX_AWAIT_HEADER}),
    [](const auto &info) { return std::string(info.param.name); });

// A 'G' receiver asks once for a run of junk and again when the line has been
// quiet a wait: a backlog of junk must not hold that ask back a call per byte.
TEST_F(ReceiverTest, GModeJunkBacklogIsPassedOverAtOnce) {
    Arm("out.bin", 'G', false);
    EXPECT_EQ(Send(std::string(3000, 'x'), 4), "G");
    FakeClock::Advance(static_cast<uint32_t>(g_Settings.WaitFactor * g_Settings.TimeUnit) + 1);
    EXPECT_EQ(Run(4), "G") << Lines();
    EXPECT_EQ(Par(ParState), RX_AWAIT_FIRST);
    EXPECT_EQ(Send(Pkt(1, kOne)), "");
}

// The hold always ends before the sender's own wait for the ACK (WaitFactor time
// units) runs out and it repeats the EOT.
TEST_F(ReceiverTest, EotHoldIsShorterThanTheSendersEotWait) {
    g_Settings.EotQuietCheck = 1;
    for (int32_t unit : {1, 2, 3, 8, 10, 40, 100, 1000}) {
        for (int32_t factor : {1, 2, 10}) {
            SCOPED_TRACE("TimeUnit " + std::to_string(unit) + ", WaitFactor " + std::to_string(factor));
            ASSERT_EQ(ktSetParameter(kLib, ParTimeUnit, unit), unit);
            ASSERT_EQ(ktSetParameter(kLib, ParWaitFactor, factor), factor);
            Arm("out.bin", 'C', false);
            ASSERT_EQ(Send(Pkt(1, RandomBytes(128, 41))), Bytes(kAck));
            Put(kEotStr);
            // The sender sends EOT again at the first call more than unit x factor
            // ms after it: the ACK must have come by then.
            std::string answer = Run(4);
            for (int32_t waited = 0; waited < unit * factor && answer.empty(); waited++) {
                FakeClock::Advance(1);
                answer = Run(4);
            }
            EXPECT_EQ(answer, kAckStr) << Lines();
            EXPECT_EQ(Par(ParErrorCode), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged and short packets

struct DamageCase {
    const char *name;
    char start;
    int offset;  // of the byte flipped, from the packet's end when negative
};

class ReceiverDamage : public ReceiverTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ReceiverDamage, BadCheckValueIsNakedAndTheResendStoredUnderTheSameNumber) {
    const DamageCase &c = GetParam();
    Arm("out.bin", c.start, false);
    const std::string data = RandomBytes(128, 9);
    const std::string good = Pkt(1, data);
    std::string bad = good;
    const size_t at = c.offset < 0 ? bad.size() - static_cast<size_t>(-c.offset) : static_cast<size_t>(c.offset);
    bad[at] = static_cast<char>(bad[at] ^ 0x40);

    EXPECT_EQ(Send(bad), kNakStr);
    EXPECT_EQ(Par(ParNakCount), 1);
    EXPECT_EQ(Par(ParPacketNumber), 1);
    unsigned received = static_cast<uint8_t>(bad[131]);
    if (check_ == Check::Crc) received = (received << 8) | static_cast<uint8_t>(bad[132]);
    char hex[16];
    snprintf(hex, sizeof hex, "%x", received);
    EXPECT_TRUE(HasLine(std::string("COM1: NAK 1: Bad CS ") + hex)) << Lines();  // at debug level 0

    EXPECT_EQ(Send(good), kAckStr);
    EXPECT_EQ(Par(ParPacketNumber), 2);
    EXPECT_EQ(Send(kEotStr), kAckStr);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), data));
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverDamage,
                         ::testing::Values(DamageCase{"CrcLowByte", 'C', -1}, DamageCase{"CrcHighByte", 'C', -2},
                                           DamageCase{"DataByte", 'C', 40}, DamageCase{"Checksum", kNak, -1},
                                           DamageCase{"DataByteUnderChecksum", kNak, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

class ReceiverShortPacket : public ReceiverTest {
  protected:
    // Puts a packet that stops 50 bytes into its data field; the complement is
    // read at the present tick.
    void StopAfterComplement(char start) {
        Arm("out.bin", start, false);
        good_ = Pkt(1, RandomBytes(128, 10));
        EXPECT_EQ(Send(good_.substr(0, 53)), "");
        EXPECT_EQ(Par(ParState), RX_READ_DATA);
    }
    std::string good_;
};

TEST_F(ReceiverShortPacket, IsNakedByTheFirstCallHalfAUnitBeforeTheDeadline) {
    StopAfterComplement('C');
    FakeClock::Advance(4499);
    EXPECT_EQ(Run(3), "");
    FakeClock::Advance(1);
    EXPECT_EQ(Run(1), kNakStr);
    EXPECT_EQ(Par(ParShortPackets), 1);
    EXPECT_EQ(Par(ParNakCount), 1);
    EXPECT_EQ(Par(ParPacketNumber), 1);
    EXPECT_TRUE(HasLine("COM1: NAK 1: Short packet")) << Lines();
    // The resend has until the pending deadline; the partial bytes were discarded.
    EXPECT_EQ(Send(good_), kAckStr);
    EXPECT_EQ(Send(kEotStr), kAckStr);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), good_.substr(3, 128)));
}

TEST_F(ReceiverShortPacket, WithoutShortPacketNaksTheDeadlineEndsIt) {
    ktSetParameter(kLib, ParNakShortPackets, 0);
    StopAfterComplement('C');
    FakeClock::Advance(5000);
    EXPECT_EQ(Run(3), "");
    EXPECT_EQ(Par(ParState), RX_READ_DATA);
    FakeClock::Advance(1);
    EXPECT_EQ(Step(), KT_TIMED_OUT);
    EXPECT_EQ(Par(ParErrorCode), KT_TIMED_OUT);
    EXPECT_EQ(Par(ParErrorState), RX_READ_DATA);
    EXPECT_EQ(Par(ParShortPackets), 0);
    EXPECT_EQ(Take(), "");
}

TEST_F(ReceiverShortPacket, InGModeEndsTheTransferAndCancels) {
    StopAfterComplement('G');
    FakeClock::Advance(4500);
    EXPECT_EQ(Run(1), kCan3);  // a NAK would leave a gap: the sender never resends
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_SHORT_PACKET);
    EXPECT_EQ(Par(ParErrorState), RX_READ_DATA);
}

// ---------------------------------------------------------------------------
// Split input: a packet is the same packet however it arrives

class ReceiverSplit : public ReceiverTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverSplit, PacketInTwoWritesIsStoredOnce) {
    const size_t split = static_cast<size_t>(GetParam());
    Arm("out.bin", 'C', false);
    const std::string data = RandomBytes(128, 12);
    const std::string p = Pkt(1, data);
    EXPECT_EQ(Send(p.substr(0, split), 20), "");
    EXPECT_EQ(Send(p.substr(split)), kAckStr);
    EXPECT_EQ(Par(ParNakCount), 0);
    EXPECT_EQ(Send(kEotStr), kAckStr);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), data));
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverSplit, ::testing::Range(1, 133));

struct ByteCase {
    const char *name;
    char start;
    size_t size;
};

class ReceiverByteByByte : public ReceiverTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(ReceiverByteByByte, OneByteEachCall) {
    const ByteCase &c = GetParam();
    Arm("out.bin", c.start, false);
    const std::string a = RandomBytes(c.size, 13), b = RandomBytes(128, 14);
    const std::string line = Pkt(1, a) + Pkt(2, b) + kEotStr;
    std::string answers;
    for (char byte : line) {
        Put(std::string(1, byte));
        Step();
        answers += Take();
    }
    answers += Run(20);
    EXPECT_EQ(answers, Bytes(kAck, 3));
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), a + b));
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverByteByByte,
                         ::testing::Values(ByteCase{"Crc", 'C', 128}, ByteCase{"OneKChecksum", kNak, 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// CTS

// Counts the reads of CTS and gives in after many, so that a receiver waiting for
// CTS inside one call fails the test instead of hanging it.
struct CtsProbe {
    static int Reads;
    static int32_t Read(int32_t port) {
        if (++Reads > 1000) return 1;
        return g_RvxDefault.CTS(port);
    }
};
int CtsProbe::Reads = 0;

TEST_F(ReceiverTest, AnswersWaitForCtsWithoutSpinningOrWritingTwice) {
    Arm("out.bin", 'C', false);  // CTS is up now, so answers will wait for it
    const std::string a = RandomBytes(128, 15), b = RandomBytes(128, 16);
    g_Rvx.CTS = CtsProbe::Read;
    CtsProbe::Reads = 0;
    rvxSetLine(kPeer, RVX_SIM_CTS, 0);
    ASSERT_EQ(rvxCTS(kLib), 0);

    EXPECT_EQ(Send(Pkt(1, a)), "");  // every call returns; none answers
    EXPECT_EQ(Par(ParState), RX_STORE);
    EXPECT_EQ(ReadFile(Path("out.bin")), "");
    EXPECT_LE(CtsProbe::Reads, 60);  // no more than one read a call
    rvxSetLine(kPeer, RVX_SIM_CTS, 1);
    EXPECT_EQ(Run(5), kAckStr);

    rvxSetLine(kPeer, RVX_SIM_CTS, 0);
    CtsProbe::Reads = 0;
    EXPECT_EQ(Send(Damaged(Pkt(2, b))), "");  // the NAK waits too
    EXPECT_EQ(Par(ParState), RX_VERIFY);
    EXPECT_LE(CtsProbe::Reads, 60);
    rvxSetLine(kPeer, RVX_SIM_CTS, 1);
    EXPECT_EQ(Run(5), kNakStr);
    EXPECT_EQ(Send(Pkt(2, b)), kAckStr);

    rvxSetLine(kPeer, RVX_SIM_CTS, 0);
    EXPECT_EQ(Send(kEotStr), kAckStr);  // the ACK of EOT does not wait
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), a + b));
}

// While CTS holds a NAK back, the packet's check line is written once, not at
// every call: the ring of 20 lines would hold nothing else.
TEST_F(ReceiverTest, HeldCtsWritesThePacketsCheckLineOnce) {
    ktDebug(2);
    Arm("out.bin", 'C', false);
    rvxSetLine(kPeer, RVX_SIM_CTS, 0);
    auto starting = [this](const std::string &prefix) {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(Send(Damaged(P1), 60), "");
    EXPECT_EQ(Par(ParState), RX_VERIFY);
    EXPECT_LE(starting("COM1: Packet: Expected=1"), 1) << Lines();
    rvxSetLine(kPeer, RVX_SIM_CTS, 1);
    EXPECT_EQ(Run(5), kNakStr);
    EXPECT_EQ(starting("COM1: Packet: Expected=1"), 1) << Lines();
    EXPECT_EQ(starting("COM1: NAK 1: Bad CS "), 1) << Lines();
}

TEST_F(ReceiverTest, CtsStayingDownEndsAtThePendingDeadline) {
    Arm("out.bin", 'C', false);
    g_Rvx.CTS = CtsProbe::Read;
    CtsProbe::Reads = 0;
    rvxSetLine(kPeer, RVX_SIM_CTS, 0);
    EXPECT_EQ(Send(Pkt(1, RandomBytes(128, 17))), "");
    FakeClock::Advance(5000);
    EXPECT_EQ(Step(), RX_STORE);
    FakeClock::Advance(1);
    EXPECT_EQ(Step(), KT_TIMED_OUT);
    EXPECT_EQ(Par(ParErrorState), RX_STORE);
    EXPECT_EQ(ReadFile(Path("out.bin")), "");
    EXPECT_EQ(Take(), "");
}

// ---------------------------------------------------------------------------
// The file on disk

int32_t WriteShort(int32_t file, const void *buffer, int32_t count) {
    return g_PlatDefault.FileWrite(file, buffer, count > 0 ? count - 1 : count);
}
int32_t WriteFails(int32_t, const void *, int32_t) { return -1; }

struct WriteCase {
    const char *name;
    int32_t (*write)(int32_t, const void *, int32_t);
};

class ReceiverWriteFault : public ReceiverTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ReceiverWriteFault, WriteThatStoresLessEndsWithoutAck) {
    Arm("out.bin", 'C', false);
    g_Plat.FileWrite = GetParam().write;
    EXPECT_EQ(Send(P1), kCan3);
    EXPECT_EQ(Par(ParState), 0);
    EXPECT_EQ(Par(ParErrorCode), KT_DISK_WRITE_ERROR);
    EXPECT_EQ(Par(ParErrorState), RX_STORE);
    EXPECT_EQ(Rec(kLib).FileHandle, 0);
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverWriteFault,
                         ::testing::Values(WriteCase{"Short", WriteShort}, WriteCase{"Failed", WriteFails}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Time

TEST_F(ReceiverTest, EndedTransferKeepsItsResultWhileTheIdlePortIsPolled) {
    Arm("out.bin", 'C', false);
    EXPECT_EQ(Send(P1), kAckStr);
    EXPECT_EQ(Send(kEotStr), kAckStr);
    ASSERT_EQ(Par(ParErrorCode), 0);
    lines_.clear();
    FakeClock::Advance(60000);  // well past the deadline the EOT renewed
    for (int i = 0; i < 3; i++) EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Par(ParErrorCode), 0);
    EXPECT_EQ(Take(), "");
    EXPECT_TRUE(lines_.empty()) << Lines();
}

// Waits of a factor times the time unit that reach 2^31 ms or more last the
// longest the tick arithmetic holds (2^31 - 1 ms), never a wrapped product.
struct LongWaitCase {
    const char *name;
    int32_t timeUnit;
    std::string line;  // what the sender has sent when the wait begins
    int32_t state;     // the state that waits
    std::string end;   // what the receiver sends when the wait runs out
    int32_t code;      // 0: the receive goes on
    uint32_t endsAt = 0x80000000u;  // ms into the wait
};

class ReceiverLongWait : public ReceiverTest, public ::testing::WithParamInterface<LongWaitCase> {};

TEST_P(ReceiverLongWait, WaitLastsUntilTheLongestTickDifference) {
    const LongWaitCase &c = GetParam();
    ASSERT_EQ(ktSetParameter(kLib, ParTimeUnit, c.timeUnit), c.timeUnit);
    ASSERT_EQ(ktSetParameter(kLib, ParWaitFactor, 10), 10);
    Arm("out.bin", 'C', false);
    ASSERT_EQ(Send(c.line), c.line.size() > 3 ? kAckStr : "");
    ASSERT_EQ(Par(ParState), c.state);
    const uint32_t began = FakeClock::Now;
    for (uint32_t at : {0u, 2000u, 86400000u, 1900000000u, c.endsAt - 1}) {
        FakeClock::Now = began + at;
        EXPECT_EQ(Run(4), "") << at << " ms\n" << Lines();
        EXPECT_EQ(Par(ParState), c.state) << at << " ms";
    }
    FakeClock::Now = began + c.endsAt;
    EXPECT_EQ(Run(2), c.end);
    EXPECT_EQ(Par(ParErrorCode), c.code) << Lines();
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, ReceiverLongWait,
    ::testing::Values(
        // WaitFactor 10 x 300,000,000 ms: the start character is asked again
        LongWaitCase{"StartCharacterRepeat", 300000000, "", RX_AWAIT_FIRST, "C", 0},
        // RxWaitFactor 5 x 500,000,000 ms for the block number
        LongWaitCase{"PartOfAPacket", 500000000, "\x01", RX_READ_BLOCK, "", KT_TIMED_OUT},
        // WaitFactor 10 x 300,000,000 ms for the next header: silence is answered
        // with NAK half a unit before that deadline
        LongWaitCase{"NextHeader", 300000000, P1, RX_AWAIT_HEADER, Bytes(kNak), 0, 0x7FFFFFFFu - 150000000u}),
    [](const auto &info) { return std::string(info.param.name); });

// A single file has no size to stop at, so its count of written bytes may pass
// 2 GiB: it stops at the largest count, and the data are written on.
TEST_F(ReceiverTest, WrittenCountOfASingleFileStopsAtTheLargest) {
    Arm("out.bin", 'C', false);
    Rec(kLib).BytesWritten = 0x7FFFFFFF - 50;
    EXPECT_EQ(Send(P1), kAckStr);
    EXPECT_EQ(Rec(kLib).BytesWritten, 0x7FFFFFFF);
    EXPECT_EQ(Send(P2), kAckStr);
    EXPECT_EQ(Rec(kLib).BytesWritten, 0x7FFFFFFF);
    EXPECT_EQ(Send(kEotStr), kAckStr);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), kOne + kTwo));
}

struct WrapCase {
    const char *name;
    uint32_t start;
    uint32_t waitBefore;  // ms of silence before the first packet
};

class ReceiverWrap : public ReceiverTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(ReceiverWrap, ReceiveAcrossTheTickWrapSucceeds) {
    const WrapCase &c = GetParam();
    FakeClock::Install(c.start);
    Arm("out.bin", 'C', false);
    for (uint32_t t = 0; t < c.waitBefore; t += 50) {
        FakeClock::Advance(50);
        Step();
    }
    EXPECT_EQ(Take(), "");  // less than 2 s: the start character is not repeated yet
    const std::string content = RandomBytes(3 * 128, 18);
    for (int i = 1; i <= 3; i++) {
        Put(Pkt(i, content.substr(static_cast<size_t>(i - 1) * 128, 128)));
        for (int k = 0; k < 12; k++) {
            FakeClock::Advance(50);
            Step();
        }
        EXPECT_EQ(Take(), kAckStr) << "packet " << i << "\n" << Lines();
    }
    EXPECT_EQ(Send(kEotStr), kAckStr);
    EXPECT_EQ(Par(ParErrorCode), 0) << Lines();
    EXPECT_TRUE(SameBytes(ReadFile(Path("out.bin")), content));
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverWrap,
                         ::testing::Values(WrapCase{"StartRepeatCrossesIt", 0xFFFFFFFFu - 1000, 1900},
                                           WrapCase{"PacketDeadlinesCrossIt", 0xFFFFFFFFu - 900, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
