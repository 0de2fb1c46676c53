// Packet 0 of a batch receiver: an arbitrary field in a well-framed packet, then a
// few data packets and EOT, checked against a model of what the receiver must do
// with it.
//
// Input:
//   mode    bits 0-1 start character ('C', 'G', NAK, 'C'); bit 2 a 1024-byte
//           field; bits 3-4 debug level; bits 5-7 data packets after it (0..7)
//   more    bit 0 the data packets are 1024 bytes; bit 1 leave the batch open
//           after an acknowledged file (else it ends with an all-NUL packet 0)
//   then the field itself (the rest of the input, NUL-filled to 128 or 1024)
//
// The model: the name is the field up to its first NUL; the file is created in
// the directory under the name's last part (after ':', '/' or '\'), cut to 64
// characters; the size is the decimal digits right after that NUL. An empty name
// ends the batch with success; a size beyond 2^31 - 1, or a name whose last part
// is empty, "." or "..", is refused (Cannot open file) and nothing is created.
// A file with a size gets exactly that many bytes when enough data came and its
// EOT is acknowledged; with too little data the first EOT is refused and the
// second ends the transfer (EOT not ACKed). Without a size every data packet is
// written whole.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness.h"
#include "ktv32.h"
#include "rvx32.h"

namespace {

struct Model {
    bool EndOfBatch = false;
    bool Refused = false;
    bool Known = false;
    uint64_t Size = 0;
    std::string Base;
};

Model Expect(const std::vector<uint8_t> &field) {
    Model m;
    if (field[0] == 0) {
        m.EndOfBatch = true;
        return m;
    }
    size_t nul = 0;
    while (nul < field.size() && field[nul] != 0) nul++;
    std::string name(field.begin(), field.begin() + static_cast<long>(nul));
    size_t cut = name.find_last_of(":/\\");
    m.Base = cut == std::string::npos ? name : name.substr(cut + 1);
    if (m.Base.size() > 64) m.Base.resize(64);
    for (size_t i = nul + 1; i < field.size() && field[i] >= '0' && field[i] <= '9'; i++) {
        m.Known = true;
        if (m.Size <= 0xFFFFFFFFull) m.Size = m.Size * 10 + static_cast<uint64_t>(field[i] - '0');
    }
    if (m.Known && m.Size > 0x7FFFFFFFull) m.Refused = true;
    if (m.Base.empty() || m.Base == "." || m.Base == "..") m.Refused = true;
    return m;
}

std::string Printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Runs the receiver until it is idle, or has read everything sent and waits in
// one of the given states, with the clock advancing step ms per call. Answers
// the state.
int32_t RunUntil(std::initializer_list<int32_t> waits, uint32_t step, int calls, fz::PeerLog *peer) {
    int32_t state = -1;
    for (int i = 0; i < calls; i++) {
        state = fz::Drive(true);
        fz::PeerTake(peer);
        if (state == 0) return 0;
        for (int32_t w : waits)
            if (state == w && rvxRxQue(fz::kLib) == 0) return state;
        fz::Clock::Advance(step);
    }
    return state;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 13 + 5);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    uint8_t mode = in.Byte();
    static const uint8_t kStarts[4] = {'C', 'G', fz::kNak, 'C'};
    const uint8_t start = kStarts[mode & 3];
    const bool checksum = start == fz::kNak;
    const size_t fieldSize = (mode & 4) ? 1024 : 128;
    const int packets = mode >> 5;
    uint8_t more = in.Byte();
    const size_t dataSize = (more & 1) ? 1024 : 128;
    const bool endBatch = !(more & 2);

    std::vector<uint8_t> field(fieldSize, 0);
    size_t got = 0;
    const uint8_t *rest = in.Rest(&got);
    memcpy(field.data(), rest, got < fieldSize ? got : fieldSize);
    const Model m = Expect(field);

    fz::Config cfg;
    cfg.Debug = (mode >> 3) & 3;
    fz::BeginSession(cfg, fz::Box().Rx);
    fz::PeerLog peer;
    if (ktStartRx(fz::kLib, nullptr, start, 1) != 1) fz::Fail("ktStartRx refused");
    int32_t state = RunUntil({RX_AWAIT_FIRST}, 0, 20, &peer);
    if (state != RX_AWAIT_FIRST || peer.Count[start] != 1) fz::Fail("no start character before packet 0");

    fz::PeerPut(fz::Frame(fieldSize == 1024 ? fz::kStx : fz::kSoh, 0, 0xFF, field.data(), fieldSize, checksum));
    state = RunUntil({RX_AWAIT_FIRST}, 0, 60, &peer);
    const int32_t code = ktGetParameter(fz::kLib, ParErrorCode);
    const std::vector<std::string> &created = fz::Created();

    if (m.EndOfBatch || m.Refused) {
        int32_t want = m.EndOfBatch ? 0 : KT_CANNOT_OPEN_FILE;
        if (state != 0 || code != want)
            fz::Fail("packet 0 name '%s' size %s%llu: expected the end with %d, got state %d result %d",
                     Printable(m.Base).c_str(), m.Known ? "" : "(none) ", static_cast<unsigned long long>(m.Size),
                     want, state, code);
        if (!m.EndOfBatch && created.size() > 0)
            fz::Fail("a refused packet 0 created '%s'", Printable(created[0]).c_str());
        fz::EndSession();
        return 0;
    }

    // Accepted: the file exists under its base name and the receiver asks for data.
    if (state != RX_AWAIT_FIRST)
        fz::Fail("packet 0 name '%s': expected a wait for data, got state %d result %d", Printable(m.Base).c_str(),
                 state, code);
    if (created.size() != 1 || created[0] != m.Base)
        fz::Fail("packet 0: expected '%s' to be created, got %zu file(s), first '%s'", Printable(m.Base).c_str(),
                 created.size(), created.empty() ? "" : Printable(created[0]).c_str());
    const int32_t wantSize = m.Known ? static_cast<int32_t>(m.Size) : 0;
    if (ktGetParameter(fz::kLib, ParFileSize) != wantSize)
        fz::Fail("packet 0: size %d expected, ParFileSize %d", wantSize, ktGetParameter(fz::kLib, ParFileSize));
    char name[80];
    int32_t n = ktGetFileName(fz::kLib, name, sizeof name);
    if (n != static_cast<int32_t>(m.Base.size()) || m.Base != name)
        fz::Fail("ktGetFileName answered %d '%s', expected '%s'", n, Printable(name).c_str(), Printable(m.Base).c_str());

    std::string sent;
    for (int k = 1; k <= packets; k++) {
        std::string block = Pattern(dataSize * static_cast<size_t>(packets)).substr(dataSize * (k - 1), dataSize);
        sent += block;
        fz::PeerPut(fz::Frame(dataSize == 1024 ? fz::kStx : fz::kSoh, static_cast<uint8_t>(k),
                              static_cast<uint8_t>(255 - k), reinterpret_cast<const uint8_t *>(block.data()), dataSize,
                              checksum));
        state = RunUntil({RX_AWAIT_HEADER}, 0, 60, &peer);
        if (state != RX_AWAIT_HEADER || ktGetParameter(fz::kLib, ParAckCount) != k + 1)
            fz::Fail("data packet %d: state %d, %d packets accepted", k, state, ktGetParameter(fz::kLib, ParAckCount));
    }

    const bool early = m.Known && m.Size > sent.size();
    const uint8_t eot = fz::kEot;
    fz::PeerPut(&eot, 1);
    // 10 ms steps: an EOT without a size is acknowledged once the line has been
    // quiet for a moment.
    state = RunUntil({early ? RX_AWAIT_HEADER : RX_AWAIT_FIRST}, 10, 200, &peer);
    std::string expectedFile = m.Known ? sent.substr(0, static_cast<size_t>(std::min<uint64_t>(m.Size, sent.size())))
                                       : sent;
    if (early) {
        if (state != RX_AWAIT_HEADER || peer.Recent.empty() || peer.Recent.back() != static_cast<char>(fz::kNak))
            fz::Fail("EOT at %zu of %llu bytes: expected a NAK, got state %d", sent.size(),
                     static_cast<unsigned long long>(m.Size), state);
        fz::PeerPut(&eot, 1);
        state = RunUntil({}, 0, 20, &peer);
        if (state != 0 || ktGetParameter(fz::kLib, ParErrorCode) != KT_EOT_NOT_ACKED)
            fz::Fail("second early EOT: state %d result %d", state, ktGetParameter(fz::kLib, ParErrorCode));
    } else {
        if (state != RX_AWAIT_FIRST)
            fz::Fail("EOT after %zu bytes (size %s%llu): expected the next file's start, got state %d", sent.size(),
                     m.Known ? "" : "none ", static_cast<unsigned long long>(m.Size), state);
        if (endBatch) {
            std::vector<uint8_t> zero(128, 0);
            fz::PeerPut(fz::Frame(fz::kSoh, 0, 0xFF, zero.data(), zero.size(), checksum));
            state = RunUntil({}, 0, 40, &peer);
            if (state != 0 || ktGetParameter(fz::kLib, ParErrorCode) != 0)
                fz::Fail("end of batch: state %d result %d", state, ktGetParameter(fz::kLib, ParErrorCode));
        }
    }

    std::string path = fz::Box().Rx + "/" + m.Base;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) fz::Fail("'%s' is not in the directory", Printable(m.Base).c_str());
    if (static_cast<size_t>(st.st_size) != expectedFile.size())
        fz::Fail("'%s' holds %lld bytes, expected %zu", Printable(m.Base).c_str(), static_cast<long long>(st.st_size),
                 expectedFile.size());
    std::string content(expectedFile.size(), '\0');
    FILE *f = fopen(path.c_str(), "rb");
    if (!f || fread(&content[0], 1, content.size(), f) != content.size()) fz::Fail("cannot read back '%s'", path.c_str());
    fclose(f);
    if (content != expectedFile) fz::Fail("'%s' does not hold the data sent", Printable(m.Base).c_str());
    fz::EndSession();
    return 0;
}
