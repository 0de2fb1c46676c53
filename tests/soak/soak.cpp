// Soak: thousands of transfers of the library against itself over seeded noisy
// virtual lines, in every protocol, at fault rates from 1 in 10^6 to 1 in 10^3
// bytes (each of: changed, lost, added; both directions). It checks the promise a
// user relies on: a file either arrives identical or the transfer says it failed,
// nothing hangs, and nothing is created outside the receiver's directory.
//
// A second table measures recovery: bytes only damaged (none lost or added), in
// every protocol that sends a packet again (not 'G'), with the library's default
// of 4 tries a packet and with 10. With 10 tries every CRC transfer must arrive
// identical at 1 and 3 damaged bytes in 10^4, and 99% of those with 128-byte
// packets at 1 in 10^3.
//
// A success with a different file is split in two:
//   - a miss of the check value itself: the file has its right length, every
//     stored packet sits where it was sent, and each damaged packet's check
//     computed over the bytes received equals the check over the bytes sent. No
//     receiver can see such damage; it is the protocol's limit.
//   - anything else (wrong length, a block repeated, missing or out of place, a
//     file cut short, a file created from a data packet, a hang): the library's
//     fault.
// Beside the files, the receiver's reads are compared with what the sender put on
// the line, so each row also shows how many damaged packets reached the check and
// how many passed it, against the rate the check value should let through.
//
// ZMODEM rows (in both tables) check the files only, each with its modification
// time: the line carries frames, not packets, and a CRC-32 passes damage far too
// rarely to explain a different file, so any is the library's fault. They run
// with the default settings, with a receiver's window of 256 and of 4096 bytes,
// and with every control character escaped; with the default settings and 10
// tries every transfer must arrive identical at 1 and 3 damaged bytes in 10^4.
// A library fault in any ZMODEM row counts as one with the default settings: no
// setting of ZMODEM may cost the promise (only the share that arrives).
//
//   ktv32_soak [--per-row N] [--row TEXT] [--seed S] [--verbose]
//
// The exit status is 1 when a row run with the default settings shows a library
// fault, or a recovery row falls short of its share. --per-row sets the transfers of each row (CTest runs a few, `make soak`
// many). --row runs only the rows whose label contains TEXT; with --seed it runs
// that one transfer (the seed a report printed), and --verbose shows both message
// rings and the damage each packet reached the check with.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/record.h"
#include "engine/engine.h"
#include "ktv32.h"
#include "platform/platform.h"
#include "port/port.h"
#include "rvx32.h"

namespace {

constexpr int32_t kTx = 0;
constexpr int32_t kRx = 1;
constexpr uint8_t kFill = 0x1A;

// Fake time, for the library's waits and the virtual lines alike.
uint32_t g_now = 1000;
uint32_t FakeTick() { return g_now; }

// Bounds of one transfer in fake milliseconds. Once one side has ended, the other
// has kGraceMs to end too: more than the sender's longest wait of its own (the
// start character, 60 s). Beyond kLimitMs a transfer that is still going hangs.
constexpr uint32_t kGraceMs = 120000;
constexpr uint32_t kLimitMs = 3600000;
// While neither port moves and no byte moves, time jumps ahead this far per round:
// well inside the shortest window the receiver acts in (half a time unit before
// a packet's deadline).
constexpr uint32_t kQuietJumpMs = 50;

uint64_t Mix(uint64_t &s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct Protocol {
    const char *name;
    int32_t start;  // the receiver's start character; KT_ZMODEM for ZMODEM
    int32_t oneK;
    int32_t batch;  // ZMODEM: KT_ZMODEM, the sender's batch flag that picks it
    bool G() const { return start == 'G'; }
    // ZMODEM has no packets of the XMODEM kind: its rows check the files only.
    bool Z() const { return start == KT_ZMODEM; }
    // Kermit's line carries its own packets, each with its CRC: its rows, like
    // ZMODEM's, check the files (and their times) only.
    bool K() const { return start == KT_KERMIT; }
    bool FilesOnly() const { return Z() || K(); }
};

const Protocol kProtocols[] = {
    {"XMODEM checksum", NAK, 0, 0}, {"XMODEM-CRC", 'C', 0, 0}, {"XMODEM-1K", 'C', 1, 0},
    {"XMODEM-G", 'G', 1, 0},        {"YMODEM", 'C', 0, 1},     {"YMODEM-1K", 'C', 1, 1},
    {"YMODEM-G", 'G', 1, 1},
};
const Protocol kZmodem = {"ZMODEM", KT_ZMODEM, 1, KT_ZMODEM};
const Protocol kKermit = {"Kermit", KT_KERMIT, 1, KT_KERMIT};

// ZMODEM's rows run with the default settings (the sender streams, only the
// characters ZMODEM must escape are escaped) and again with a setting that takes
// another path: a receiver's window (the sender stops for ZACKs; of 256 bytes,
// every subpacket waits for one; of 4096, ZCRCQ lets it slide on), and every
// control character escaped (data then holds ZDLE 'A' and ZDLE 'B', which a
// receiver looking for a header may take for one).
struct ZVariant {
    const char *label;  // in the row's label, after the protocol's name; "" for the default
    const char *what;   // in the table's heading
    int32_t window;     // ParZWindow of the receiver
    int32_t escCtl;     // ParZEscapeCtl
};
const ZVariant kZVariants[] = {
    {"", "default settings", 0, 0},
    {"w256", "the receiver's window 256 bytes", 256, 0},
    {"w4096", "the receiver's window 4096 bytes", 4096, 0},
    {"esc", "every control character escaped", 0, 1},
};

const int32_t kRatesPpm[] = {1, 10, 100, 1000};
const int32_t kRecoveryPpm[] = {10, 100, 300, 1000};

// "1e-4", "3e-4": a rate in parts per million as damaged bytes per byte.
std::string RateText(int32_t ppm) {
    int exponent = 6;
    while (ppm >= 10 && ppm % 10 == 0) {
        ppm /= 10;
        exponent--;
    }
    return std::to_string(ppm) + "e-" + std::to_string(exponent);
}

struct Row {
    const Protocol *proto;
    int32_t ppm;
    int quiet;          // EotQuietCheck: 1 is the default; single-file rows also run with 0
    int32_t tries = 0;  // recovery rows: the per-packet limit; 0: a fault row (defaults)
    size_t seedRow = 0;  // the row's transfers have seeds from this: those of older rows stay
    const ZVariant *z = &kZVariants[0];  // ZMODEM rows: the settings they run with
    bool Recovery() const { return tries != 0; }
    std::string Label() const {
        std::string s = std::string(proto->name) + " " + RateText(ppm);
        if (proto->Z() && z->label[0]) s = std::string(proto->name) + " " + z->label + " " + RateText(ppm);
        if (Recovery()) return s + " damaged, tries " + std::to_string(tries);
        if (!proto->batch) s += quiet ? " on" : " off";
        return s;
    }
    // The share of identical transfers a recovery row must reach: every one over
    // CRC at 1 and 3 in 10^4, 99% with 128-byte packets at 1 in 10^3.
    // ZMODEM, with its default settings: every transfer at 1 and 3 in 10^4.
    double Required() const {
        if (proto->FilesOnly()) return tries >= 10 && z == &kZVariants[0] && (ppm == 100 || ppm == 300) ? 1.0 : 0;
        if (tries < 10 || proto->start == NAK) return 0;
        if (ppm == 100 || ppm == 300) return 1.0;
        if (ppm == 1000 && !proto->oneK) return 0.99;
        return 0;
    }
};

// ---------------------------------------------------------------------------
// Taps: the platform's file calls and the serial component's block calls, as the
// library makes them, recorded for the classification.

struct Write {
    int32_t offset;
    int32_t count;
    int32_t packetSize;
    std::vector<uint8_t> packet;  // the whole data field as the receiver verified it
    uint16_t rxCheck;             // the check value that arrived with it
    std::vector<uint8_t> sent;    // the field the sender had put on the line for it
};

struct CreatedFile {
    std::string name;
    int creations = 0;
    std::vector<Write> writes;
    int32_t written = 0;
};

struct Tap {
    std::string rxDirPrefix;  // the receiver's directory as the library builds paths
    std::map<int32_t, std::string> open;  // handle -> name, for files being written
    std::map<std::string, CreatedFile> files;
    std::vector<std::string> strayPaths;  // created outside the receiver's directory
    // Line: the data fields the sender put and the damage of the last one read.
    std::deque<std::vector<uint8_t>> sentFields;  // 'G' mode: not yet read
    std::vector<uint8_t> lastSent;
    std::vector<uint8_t> lastRef;  // the sent field that the last field read stands for
    int32_t lastDamage = -1;       // bytes of that field that differ from it
    bool gMode = false;
    bool packets = true;  // false for ZMODEM: its line carries no such packets
} g_tap;

int32_t TapCreate(const char *path) {
    int32_t h = g_PlatDefault.FileCreate(path);
    std::string p = path;
    const std::string &pre = g_tap.rxDirPrefix;
    std::string name = p.compare(0, pre.size(), pre) == 0 ? p.substr(pre.size()) : std::string();
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        g_tap.strayPaths.push_back(p);
        return h;
    }
    if (h > 0) {
        g_tap.open[h] = name;
        CreatedFile &f = g_tap.files[name];
        f.name = name;
        f.creations++;
        f.writes.clear();
        f.written = 0;
    }
    return h;
}

int32_t TapWrite(int32_t file, const void *buffer, int32_t count) {
    int32_t w = g_PlatDefault.FileWrite(file, buffer, count);
    auto it = g_tap.open.find(file);
    if (it != g_tap.open.end()) {
        CreatedFile &f = g_tap.files[it->second];
        const PortRecord &r = Rec(kRx);
        Write rec{f.written, w, r.PacketSize, {}, r.RxCheck, g_tap.lastRef};
        if (buffer == r.Data) rec.packet.assign(r.Data, r.Data + r.PacketSize);
        f.writes.push_back(rec);
        if (w > 0) f.written += w;
    }
    return w;
}

int32_t TapClose(int32_t file) {
    g_tap.open.erase(file);
    return g_PlatDefault.FileClose(file);
}

// The sender puts each packet in one block (two for a file's first packet, whose
// check value follows the hold): its data field is the part after the header.
int32_t TapPutBuffer(int32_t port, const char *buffer, int32_t count) {
    int32_t n = rvxPutBuffer(port, buffer, count);
    if (!g_tap.packets) return n;
    const uint8_t header = count > 0 ? static_cast<uint8_t>(buffer[0]) : 0;
    const int32_t size = header == STX ? 1024 : 128;
    if (port == kTx && n == count && (header == SOH || header == STX) && count >= 3 + size) {
        std::vector<uint8_t> field(buffer + 3, buffer + 3 + size);
        if (g_tap.gMode) g_tap.sentFields.push_back(field);
        g_tap.lastSent = std::move(field);
    }
    return n;
}

int32_t TapGetBuffer(int32_t port, char *buffer, int32_t count) {
    int32_t n = rvxGetBuffer(port, buffer, count);
    if (!g_tap.packets || port != kRx || n != count) return n;
    std::vector<uint8_t> ref;
    if (g_tap.gMode) {
        if (!g_tap.sentFields.empty()) {
            ref = std::move(g_tap.sentFields.front());
            g_tap.sentFields.pop_front();
        }
    } else {
        ref = g_tap.lastSent;
    }
    int32_t damage = 0;
    if (static_cast<int32_t>(ref.size()) != count) {
        damage = count;
    } else {
        for (int32_t i = 0; i < count; i++) damage += static_cast<uint8_t>(buffer[i]) != ref[static_cast<size_t>(i)];
    }
    g_tap.lastDamage = damage;
    g_tap.lastRef = std::move(ref);
    return n;
}

// ---------------------------------------------------------------------------
// Files and directories.

std::set<std::string> FilesIn(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

std::string ReadAll(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

bool WriteAll(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

void RemoveTree(const std::string &dir) {
    nftw(dir.c_str(), [](const char *path, const struct stat *, int, FTW *) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// What a single-file receive keeps: whole data fields, so the bytes sent and fill
// up to a multiple of 128; an empty file still travels as one packet of fill.
std::string Filled(const std::string &bytes) {
    size_t n = bytes.empty() ? 128 : (bytes.size() + 127) / 128 * 128;
    std::string s = bytes;
    s.resize(n, static_cast<char>(kFill));
    return s;
}

// ---------------------------------------------------------------------------
// One transfer.

struct SentFile {
    std::string name;
    std::string bytes;
    uint32_t mtime = 0;  // ZMODEM: seconds since 1970 given to the sent file, which must arrive with it
};

std::vector<SentFile> MakeFiles(uint64_t seed, bool batch) {
    uint64_t s = seed;
    size_t count = 1;
    if (batch && Mix(s) % 2) count = 2 + Mix(s) % 3;  // half the batches carry one file
    static const size_t kEdges[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 2047, 2048, 2049, 4096 + 896};
    std::vector<SentFile> files;
    for (size_t i = 0; i < count; i++) {
        size_t size = Mix(s) % 4 == 0 ? kEdges[Mix(s) % (sizeof kEdges / sizeof kEdges[0])] : Mix(s) % 24000;
        std::string bytes(size, '\0');
        for (char &c : bytes) c = static_cast<char>(Mix(s));
        // Some files end in bytes equal to the fill, which only a receiver that
        // trusts the announced size keeps.
        if (Mix(s) % 6 == 0)
            for (size_t k = bytes.size() > 40 ? bytes.size() - 40 : 0; k < bytes.size(); k++)
                bytes[k] = static_cast<char>(kFill);
        char name[32];
        snprintf(name, sizeof name, "f%zu_%zu.bin", i, size);
        files.push_back({name, bytes});
    }
    return files;
}

enum class Kind { Identical, Failed, CheckMiss, Fault };

struct Outcome {
    Kind kind = Kind::Failed;
    std::string code;   // Failed: the receiver's code (or how it stopped)
    std::string why;    // Fault / CheckMiss: what was wrong
    bool txDisagrees = false;  // the sender's result differs from the receiver's
    std::string txWhat;        // both results then
    int damagedChecked = 0;    // packets with 2+ damaged bytes that reached the check
    int damagedPassed = 0;     // ... and passed it
    int singlePassed = 0;      // packets with exactly one damaged byte that passed (never)
};

uint16_t Check(const uint8_t *data, size_t n, int32_t start) {
    return ComputeCheck(data, static_cast<int32_t>(n), static_cast<uint8_t>(start));
}

// A receiver success: every file exactly as sent, or each difference explained as
// a packet whose check value missed the damage.
void Classify(const Row &row, const std::vector<SentFile> &sent, const std::string &rxDir, Outcome &o) {
    const bool batch = row.proto->batch != 0;
    std::set<std::string> want;
    for (const SentFile &f : sent) want.insert(f.name);
    std::set<std::string> got = FilesIn(rxDir);
    if (got != want) {
        o.kind = Kind::Fault;
        o.why = "files in the directory differ from those sent (";
        for (const std::string &n : got)
            if (!want.count(n)) o.why += "extra '" + n.substr(0, 20) + "' ";
        for (const std::string &n : want)
            if (!got.count(n)) o.why += "missing '" + n + "' ";
        o.why += ")";
        return;
    }
    bool miss = false;
    for (const SentFile &f : sent) {
        const std::string expect = batch ? f.bytes : Filled(f.bytes);
        const std::string have = ReadAll(rxDir + "/" + f.name);
        if (have == expect) {
            struct stat st {};
            if (row.proto->FilesOnly() && (stat((rxDir + "/" + f.name).c_str(), &st) != 0 ||
                                   static_cast<uint32_t>(st.st_mtime) != f.mtime)) {
                char buf[128];
                snprintf(buf, sizeof buf, "%s: modified at %lld, sent %u", f.name.c_str(),
                         static_cast<long long>(st.st_mtime), f.mtime);
                o.kind = Kind::Fault;
                o.why = buf;
                return;
            }
            continue;
        }
        char buf[160];
        if (have.size() != expect.size()) {
            snprintf(buf, sizeof buf, "%s: %zu bytes, sent %zu (%s)", f.name.c_str(), have.size(), expect.size(),
                     have.size() < expect.size() ? "cut short" : "too long");
            o.kind = Kind::Fault;
            o.why = buf;
            return;
        }
        if (row.proto->FilesOnly()) {
            // A CRC-32 (Kermit: its CRC over each packet, with the length) lets a damaged subpacket through about once in 2^32: far too
            // rarely to be the cause here, so it is no check-value miss.
            size_t at = 0;
            while (have[at] == expect[at]) at++;
            snprintf(buf, sizeof buf, "%s: first differs at byte %zu (length right)", f.name.c_str(), at);
            o.kind = Kind::Fault;
            o.why = buf;
            return;
        }
        auto it = g_tap.files.find(f.name);
        if (it == g_tap.files.end()) {
            o.kind = Kind::Fault;
            o.why = f.name + ": differs, and no write of it was seen";
            return;
        }
        // Walk the packets as they were stored.
        for (const Write &w : it->second.writes) {
            if (w.count <= 0 || static_cast<size_t>(w.offset) + static_cast<size_t>(w.count) > have.size()) continue;
            const size_t at = static_cast<size_t>(w.offset), n = static_cast<size_t>(w.count);
            if (have.compare(at, n, expect, at, n) == 0) continue;
            // The packet as received: its bytes in the file, and the part beyond the
            // announced size that was verified but not written.
            std::vector<uint8_t> got = w.packet;
            if (got.size() < n || got.size() != static_cast<size_t>(w.packetSize) ||
                !std::equal(got.begin(), got.begin() + static_cast<long>(n), have.begin() + static_cast<long>(at),
                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
                snprintf(buf, sizeof buf, "%s: the bytes stored at %d are not those of the packet verified",
                         f.name.c_str(), w.offset);
                o.kind = Kind::Fault;
                o.why = buf;
                return;
            }
            // The packet as sent: the file's bytes at its place, fill after the end.
            std::vector<uint8_t> sentPacket(static_cast<size_t>(w.packetSize), kFill);
            for (int32_t i = 0; i < w.packetSize && static_cast<size_t>(w.offset + i) < f.bytes.size(); i++)
                sentPacket[static_cast<size_t>(i)] = static_cast<uint8_t>(f.bytes[static_cast<size_t>(w.offset + i)]);
            const int32_t start = row.proto->start;
            const uint16_t gotCheck = Check(got.data(), got.size(), start);
            const uint16_t sentCheck = Check(sentPacket.data(), sentPacket.size(), start);
            // The damage matched the check value as sent; or the check value was
            // damaged too, into the check of the damaged field, while the sender was
            // sending the very packet that belongs here.
            const bool missed = gotCheck == sentCheck ||
                                (w.rxCheck != sentCheck && gotCheck == w.rxCheck && w.sent == sentPacket);
            if (!missed) {
                snprintf(buf, sizeof buf, "%s: packet at %d (%d bytes) differs and its check does not match the sent one",
                         f.name.c_str(), w.offset, w.packetSize);
                o.kind = Kind::Fault;
                o.why = buf;
                return;
            }
            miss = true;
            int differ = 0;
            for (size_t i = 0; i < got.size(); i++) differ += got[i] != sentPacket[i];
            snprintf(buf, sizeof buf, "%s: packet at %d with %d bytes damaged passed its check (%x as sent)",
                     f.name.c_str(), w.offset, differ, Check(got.data(), got.size(), row.proto->start));
            o.why = buf;
        }
        if (!miss) {
            o.kind = Kind::Fault;
            o.why = f.name + ": differs outside every stored packet";
            return;
        }
    }
    o.kind = miss ? Kind::CheckMiss : Kind::Identical;
}

bool Asking(int32_t state) { return state == RX_SEND_NCG || state == RX_AWAIT_FIRST; }

void ShowRing(int32_t port, bool verbose) {
    char line[128];
    while (ktGetMessage(port, line, sizeof line) == 1)
        if (verbose) printf("%10u %s| %s\n", g_now, port == kTx ? "tx" : "rx", line);
}

Outcome RunTransfer(const Row &row, uint64_t seed, const std::string &root, bool verbose) {
    Outcome o;
    const Protocol &p = *row.proto;
    const std::string dir = root + "/t" + std::to_string(seed);
    const std::string txDir = dir + "/tx", rxDir = dir + "/rx";
    mkdir(dir.c_str(), 0755);
    mkdir(txDir.c_str(), 0755);
    mkdir(rxDir.c_str(), 0755);

    std::vector<SentFile> files = MakeFiles(seed, p.batch != 0);
    // ZMODEM's file information carries the time, and its length on the line (the
    // check value after it may need escaping) moves every later byte against the
    // line's damage: a time from the seed keeps each transfer the same run after
    // run. From a stream of its own: the files stay those of the other rows.
    uint64_t ts = seed ^ 0x71e5;
    std::string list;
    for (SentFile &f : files) {
        WriteAll(txDir + "/" + f.name, f.bytes);
        if (p.FilesOnly()) {
            f.mtime = 1000000000u + static_cast<uint32_t>(Mix(ts) % 1000000000u);  // 2001 .. 2033
            struct utimbuf times = {static_cast<time_t>(f.mtime), static_cast<time_t>(f.mtime)};
            utime((txDir + "/" + f.name).c_str(), &times);
        }
        list += (list.empty() ? "" : ",") + f.name;
    }
    if (verbose) {
        printf("%s, seed %llu: %s\n", row.Label().c_str(), static_cast<unsigned long long>(seed), list.c_str());
        ktDebug(2);
    }

    // A fresh cable and fresh records for every transfer: nothing of the one
    // before (a late start character, a CAN) can reach this one.
    rvxClose(kTx);
    rvxClose(kRx);
    rvxLink(kTx, kRx);
    ktAcquire(kTx, kRx);
    uint64_t s = seed ^ 0x5eed;
    // Unpaced, but some transfers have a little latency, so that a packet's parts
    // (header, data, check) arrive at different steps of the receiver.
    static const int32_t kLatencies[] = {0, 0, 1, 3};
    const int32_t latency = kLatencies[Mix(s) % 4];
    for (int32_t port : {kTx, kRx}) {
        rvxSetLine(port, RVX_LINE_BAUD, 0);
        rvxSetLine(port, RVX_SIM_LATENCY_MS, latency);
        rvxSetLine(port, RVX_SIM_SEED, static_cast<int32_t>(Mix(s) & 0x7fffffff));
        rvxSetLine(port, RVX_SIM_CORRUPT_PPM, row.ppm);
        rvxSetLine(port, RVX_SIM_DROP_PPM, row.Recovery() ? 0 : row.ppm);
        rvxSetLine(port, RVX_SIM_INSERT_PPM, row.Recovery() ? 0 : row.ppm);
    }
    ktSetParameter(kTx, ParRetryLimit, row.Recovery() ? row.tries : Settings{}.PacketTries);
    // Settings are the library's, not a port's: each transfer sets them all.
    ktSetParameter(kRx, ParZWindow, p.Z() ? row.z->window : 0);
    ktSetParameter(kRx, ParZEscapeCtl, p.Z() ? row.z->escCtl : 0);
    ktSetString(kTx, StrDirectory, txDir.c_str());
    ktSetString(kRx, StrDirectory, rxDir.c_str());
    g_Settings.EotQuietCheck = row.quiet;

    g_tap = Tap{};
    g_tap.rxDirPrefix = rxDir + "\\";
    g_tap.gMode = p.G();
    g_tap.packets = !p.FilesOnly();

    ktStartTx(kTx, list.c_str(), p.oneK, p.batch);
    if (p.FilesOnly())
        ktStartRx(kRx, nullptr, p.start, 1);
    else
        ktStartRx(kRx, p.batch ? "" : files[0].name.c_str(), p.start, p.batch);

    const uint32_t start = g_now;
    uint32_t firstEnd = 0;
    bool oneEnded = false;
    bool txEnded = false, rxEnded = false;
    int32_t txCode = 0, rxCode = 0;
    int32_t lastQue[4] = {-1, -1, -1, -1};
    std::string stop;  // how an unfinished transfer was stopped
    // Most transfers step both ports every millisecond; some step one of them only
    // every 2nd or 4th, as an application busy with other ports would, so that
    // bytes pile up in its receive queue.
    static const uint32_t kEvery[] = {1, 1, 1, 1, 2, 4};
    const uint32_t txEvery = kEvery[Mix(s) % 6], rxEvery = kEvery[Mix(s) % 6];
    uint32_t round = 0;
    while (!(txEnded && rxEnded)) {
        if (g_now - start > kLimitMs) {
            stop = "hang";
            break;
        }
        if (oneEnded && g_now - firstEnd > kGraceMs) {
            stop = "grace";
            break;
        }
        round++;
        const bool txTurn = round % txEvery == 0, rxTurn = round % rxEvery == 0;
        bool moved = false;
        if (!txEnded && txTurn) {
            int32_t before = Rec(kTx).State;
            ktDriver(kTx);
            moved |= Rec(kTx).State != before;
            if (Rec(kTx).State == IDLE) {
                txEnded = true;
                txCode = Rec(kTx).ErrorCode;
            }
        }
        if (!rxEnded && rxTurn) {
            int32_t before = Rec(kRx).State;
            ktDriver(kRx);
            int32_t after = Rec(kRx).State;
            moved |= after != before;
            if (before == RX_VERIFY && after != RX_VERIFY) {
                bool accepted = after == RX_STORE || (after == IDLE && Rec(kRx).ErrorCode == 0);
                int32_t damage = g_tap.lastDamage;
                if (damage >= 0) {
                    // The check value's own bytes count as damaged bytes of the packet.
                    const std::vector<uint8_t> &ref = g_tap.lastRef;
                    uint16_t sentCheck = Check(ref.data(), ref.size(), p.start);
                    uint16_t got = Rec(kRx).RxCheck;
                    damage += ((sentCheck ^ got) & 0xFF) != 0;
                    if (p.start != NAK) damage += ((sentCheck ^ got) >> 8) != 0;
                }
                if (verbose && damage > 0)
                    printf("%10u soak| packet %d reached the check with %d bytes damaged: %s\n", g_now,
                           Rec(kRx).PacketNumber, damage, accepted ? "accepted" : "refused");
                if (damage >= 2) {
                    o.damagedChecked++;
                    if (accepted) o.damagedPassed++;
                } else if (damage == 1 && accepted) {
                    o.singlePassed++;
                }
                g_tap.lastDamage = -1;
            }
            if (after == IDLE) {
                rxEnded = true;
                rxCode = Rec(kRx).ErrorCode;
            }
        }
        if ((txEnded || rxEnded) && !oneEnded) {
            oneEnded = true;
            firstEnd = g_now;
        }
        ShowRing(kTx, verbose);
        ShowRing(kRx, verbose);
        int32_t que[4] = {rvxRxQue(kTx), rvxRxQue(kRx), rvxTxQue(kTx), rvxTxQue(kRx)};
        bool still = txTurn && rxTurn && !moved && std::equal(que, que + 4, lastQue);
        std::copy(que, que + 4, lastQue);
        g_now += still ? kQuietJumpMs : 1;
    }

    const int32_t txState = Rec(kTx).State, rxState = Rec(kRx).State;
    if (!txEnded) ktAbort(kTx);
    if (!rxEnded) ktAbort(kRx);
    ShowRing(kTx, verbose);
    ShowRing(kRx, verbose);

    if (!g_tap.strayPaths.empty()) {
        o.kind = Kind::Fault;
        o.why = "created outside the receiver's directory: " + g_tap.strayPaths[0];
    } else if (o.singlePassed) {
        o.kind = Kind::Fault;
        o.why = "a packet with one damaged byte passed its check";
    } else if (stop == "hang" || (!rxEnded && !(stop == "grace" && Asking(rxState))) || !txEnded) {
        o.kind = Kind::Fault;
        char buf[96];
        snprintf(buf, sizeof buf, "hang: sender %s (state %d), receiver %s (state %d)", txEnded ? "ended" : "running",
                 txState, rxEnded ? "ended" : "running", rxState);
        o.why = buf;
    } else if (!rxEnded) {
        o.kind = Kind::Failed;
        o.code = "asking";  // a receiver waiting for a first packet asks until stopped
    } else if (rxCode != 0) {
        o.kind = Kind::Failed;
        o.code = std::to_string(rxCode);
    } else {
        Classify(row, files, rxDir, o);
    }
    o.txDisagrees = txEnded && rxEnded && ((txCode == 0) != (rxCode == 0));
    if (o.txDisagrees) o.txWhat = "sender " + std::to_string(txCode) + ", receiver " + std::to_string(rxCode);

    // Nothing but the two directories may exist in the transfer's directory.
    std::set<std::string> top = FilesIn(dir);
    if (top != std::set<std::string>{"rx", "tx"} && o.kind != Kind::Fault) {
        o.kind = Kind::Fault;
        o.why = "something was created beside the receiver's directory";
    }
    if (verbose) ktDebug(0);
    RemoveTree(dir);
    return o;
}

// ---------------------------------------------------------------------------
// The table.

struct RowStats {
    int transfers = 0, identical = 0, failed = 0, checkMiss = 0, faults = 0, txDisagrees = 0;
    int damagedChecked = 0, damagedPassed = 0;
    std::map<std::string, int> codes;
    std::vector<std::string> faultSeeds, missSeeds, disagreeSeeds, failedSeeds;
};

std::string Codes(const std::map<std::string, int> &codes) {
    std::vector<std::pair<int, std::string>> v;
    for (const auto &c : codes) v.push_back({-c.second, c.first});
    std::sort(v.begin(), v.end());
    std::string s;
    for (const auto &c : v) s += (s.empty() ? "" : " ") + c.second + "x" + std::to_string(-c.first);
    return s;
}

void PrintHeader(const Row &row) {
    const Protocol &p = *row.proto;
    const bool checksum = p.start == NAK;
    const std::string name = p.Z() ? std::string(p.name) + ", " + row.z->what : p.name;
    printf("\n%s: %s, %s.\n", name.c_str(), p.batch ? "batches of 1 to 4 files" : "one file",
           p.Z()      ? "CRC-32 subpackets; files only (no packet columns): any different file is LIB-FAULT"
           : p.K()    ? "CRC packets in a window of 31; files only (no packet columns): any different file is LIB-FAULT"
           : checksum ? "8-bit checksum, expected to miss 1 in 256 packets with 2+ damaged bytes"
                      : "CRC-16, expected to miss 1 in 65536 packets with 2+ damaged bytes");
    if (row.Recovery())
        printf("Recovery: bytes damaged only (none lost or added), %s tries a packet; 'need' is the share of\n"
               "identical transfers the row must reach.\n",
               row.tries == 10 ? "10" : "the default");
    else if (!p.batch)
        printf("No size is announced: 'eot off' rows run without the receiver's quiet check after EOT and may show\n"
               "files cut short as LIB-FAULT; 'eot on' is the default and must show none.\n");
    printf("  %-6s %-5s %9s %9s %7s %10s %9s %9s %11s %16s  %s\n", "rate", row.Recovery() ? "tries" : "eot",
           "transfers", "identical", "failed", "check-miss", "LIB-FAULT", "tx-differs", "pkts-2+dmg", "passed (expect)",
           row.Recovery() ? "need; failed, by receiver's code" : "failed, by receiver's code");
}

void PrintRow(const Row &row, const RowStats &st) {
    const bool checksum = row.proto->start == NAK;
    double expected = st.damagedChecked / (checksum ? 256.0 : 65536.0);
    char passed[32] = "-", damaged[16] = "-";
    if (!row.proto->FilesOnly()) {
        snprintf(passed, sizeof passed, "%d (%.2f)", st.damagedPassed, expected);
        snprintf(damaged, sizeof damaged, "%d", st.damagedChecked);
    }
    std::string second = row.Recovery() ? std::to_string(row.tries) : row.proto->batch ? "-" : row.quiet ? "on" : "off";
    std::string codes = Codes(st.codes);
    if (row.Recovery()) {
        char need[16] = "-";
        if (row.Required() > 0) snprintf(need, sizeof need, "%.0f%%", row.Required() * 100);
        codes = std::string(need) + (codes.empty() ? "" : "; " + codes);
    }
    printf("  %-6s %-5s %9d %9d %7d %10d %9d %9d %11s %16s  %s\n", RateText(row.ppm).c_str(), second.c_str(),
           st.transfers, st.identical, st.failed, st.checkMiss, st.faults, st.txDisagrees, damaged, passed,
           codes.c_str());
    for (const std::string &f : st.faultSeeds) printf("      fault: %s\n", f.c_str());
    for (const std::string &f : st.missSeeds) printf("      check miss: %s\n", f.c_str());
    for (const std::string &f : st.disagreeSeeds) printf("      sender differs: %s\n", f.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    int perRow = 60;
    bool verbose = false, oneSeed = false;
    uint64_t seedArg = 0;
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--per-row" && i + 1 < argc) perRow = atoi(argv[++i]);
        else if (a == "--verbose") verbose = true;
        else if (a == "--row" && i + 1 < argc) only = argv[++i];
        else if (a == "--seed" && i + 1 < argc) {
            oneSeed = true;
            seedArg = strtoull(argv[++i], nullptr, 10);
        } else {
            fprintf(stderr, "usage: %s [--per-row N] [--row TEXT] [--seed S] [--verbose]\n", argv[0]);
            return 2;
        }
    }

    // Each step's zero-length sleep only costs time under a fake clock.
    g_Plat.Yield = [] {};
    g_Plat.TickCount = FakeTick;
    g_Plat.FileCreate = TapCreate;
    g_Plat.FileWrite = TapWrite;
    g_Plat.FileClose = TapClose;
    g_Rvx.GetBuffer = TapGetBuffer;
    g_Rvx.PutBuffer = TapPutBuffer;
    rvxSetClock(FakeTick);
    ktDebug(0);

    char tmpl[] = "/tmp/ktv32-soak-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 2;
    }
    const std::string root = tmpl;

    // ZMODEM's rows follow the other protocols' in each table, but their seeds
    // come after all of those, so that every seed printed before still names the
    // same transfer.
    std::vector<Row> faultRows, recoveryRows, zFaultRows, zRecoveryRows, kFaultRows, kRecoveryRows;
    for (const Protocol &p : kProtocols)
        for (int quiet : {0, 1})
            if (quiet || !p.batch)
                for (int32_t ppm : kRatesPpm) faultRows.push_back({&p, ppm, quiet});
    for (const Protocol &p : kProtocols)
        if (!p.G())
            for (int32_t tries : {4, 10})
                for (int32_t ppm : kRecoveryPpm) recoveryRows.push_back({&p, ppm, 1, tries});
    for (const ZVariant &z : kZVariants) {
        for (int32_t ppm : kRatesPpm) {
            zFaultRows.push_back({&kZmodem, ppm, 1});
            zFaultRows.back().z = &z;
        }
        for (int32_t tries : {4, 10})
            for (int32_t ppm : kRecoveryPpm) {
                zRecoveryRows.push_back({&kZmodem, ppm, 1, tries});
                zRecoveryRows.back().z = &z;
            }
    }
    // Kermit's come after ZMODEM's, for the same reason.
    for (int32_t ppm : kRatesPpm) kFaultRows.push_back({&kKermit, ppm, 1});
    for (int32_t tries : {4, 10})
        for (int32_t ppm : kRecoveryPpm) kRecoveryRows.push_back({&kKermit, ppm, 1, tries});
    size_t seedRow = 0;
    for (std::vector<Row> *list : {&faultRows, &recoveryRows, &zFaultRows, &zRecoveryRows, &kFaultRows, &kRecoveryRows})
        for (Row &row : *list) row.seedRow = seedRow++;
    std::vector<Row> rows = faultRows;
    rows.insert(rows.end(), zFaultRows.begin(), zFaultRows.end());
    rows.insert(rows.end(), kFaultRows.begin(), kFaultRows.end());
    rows.insert(rows.end(), recoveryRows.begin(), recoveryRows.end());
    rows.insert(rows.end(), zRecoveryRows.begin(), zRecoveryRows.end());
    rows.insert(rows.end(), kRecoveryRows.begin(), kRecoveryRows.end());

    auto wallStart = std::chrono::steady_clock::now();
    int defaultFaults = 0, total = 0, shortRows = 0;
    const Protocol *shown = nullptr;
    int32_t shownTries = -1;
    const ZVariant *shownZ = nullptr;
    for (size_t ri = 0; ri < rows.size(); ri++) {
        const Row &row = rows[ri];
        if (!only.empty() && row.Label().find(only) == std::string::npos) continue;
        if (oneSeed) {
            Outcome o = RunTransfer(row, seedArg, root, verbose);
            const char *k[] = {"identical", "failed", "check-miss", "LIBRARY FAULT"};
            printf("%s seed %llu: %s %s %s\n", row.Label().c_str(), static_cast<unsigned long long>(seedArg),
                   k[static_cast<int>(o.kind)], o.code.c_str(), o.why.c_str());
            if (o.kind == Kind::Fault && row.quiet) defaultFaults++;
            continue;
        }
        if (row.proto != shown || row.tries != shownTries || row.z != shownZ) {
            PrintHeader(row);
            shown = row.proto;
            shownTries = row.tries;
            shownZ = row.z;
        }
        RowStats st;
        for (int i = 0; i < perRow; i++) {
            // Seeds differ across rows, so rows do not share their files and faults.
            const uint64_t seed = (row.seedRow + 1) * 1000003ull + static_cast<uint64_t>(i);
            Outcome o = RunTransfer(row, seed, root, false);
            st.transfers++;
            total++;
            st.txDisagrees += o.txDisagrees;
            if (o.txDisagrees && st.disagreeSeeds.size() < 2)
                st.disagreeSeeds.push_back("--row '" + row.Label() + "' --seed " + std::to_string(seed) + ": " +
                                           o.txWhat);
            st.damagedChecked += o.damagedChecked;
            st.damagedPassed += o.damagedPassed;
            switch (o.kind) {
                case Kind::Identical: st.identical++; break;
                case Kind::Failed:
                    st.failed++;
                    st.codes[o.code]++;
                    if (st.failedSeeds.size() < 3)
                        st.failedSeeds.push_back("--row '" + row.Label() + "' --seed " + std::to_string(seed) + ": " +
                                                 o.code);
                    break;
                case Kind::CheckMiss:
                    st.checkMiss++;
                    if (st.missSeeds.size() < 3)
                        st.missSeeds.push_back("--row '" + row.Label() + "' --seed " + std::to_string(seed) + ": " +
                                               o.why);
                    break;
                case Kind::Fault:
                    st.faults++;
                    if (st.faultSeeds.size() < 5)
                        st.faultSeeds.push_back("--row '" + row.Label() + "' --seed " + std::to_string(seed) + ": " +
                                                o.why);
                    break;
            }
        }
        if (row.quiet) defaultFaults += st.faults;
        PrintRow(row, st);
        if (st.identical < row.Required() * st.transfers) {
            shortRows++;
            printf("      short of the %.0f%% this row needs\n", row.Required() * 100);
            for (const std::string &f : st.failedSeeds) printf("      failed: %s\n", f.c_str());
        }
    }
    ktRelease();
    rvxClose(kTx);
    rvxClose(kRx);
    rvxSetClock(nullptr);
    RemoveTree(root);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!oneSeed)
        printf("\n%d transfers in %.1f s; library faults with the default settings: %d; recovery rows short: %d\n",
               total, secs, defaultFaults, shortRows);
    return defaultFaults || shortRows ? 1 : 0;
}
