// Following a port's transfer from outside the library, file by file.
//
// What happened to each file comes from the library: after every ktDriver call
// ParFileEvent tells whether that call finished a file (done, skipped or
// incomplete), ParFileReason why and ParFileBytes how much of it, and
// ktGetFileName names it. What the library does not tell is when a file
// begins, which the progress shown needs; that is read from the steps:
//
//   sender     XMODEM, YMODEM  202 -> 203 opens a file (no name: the batch
//                              ends), 205 (load) with packet >= 1 its data
//              ZMODEM          402 -> 403 opens a file, 404 its data
//   receiver   XMODEM          its first packet header (305 on); the file,
//                              named on the command line, is followed from the start
//              YMODEM          packet number 0 -> 1 (packet 0 stored, file created)
//              ZMODEM          423 (file information) -> 424/425 (data)
//
// Every step is watched, so no step is missed.
#include <cstdio>
#include <cstring>

#include "ktv32.h"
#include "ktx.h"

namespace ktx {

int g_Verbose = 0;
bool g_Quiet = false;

namespace {

#define KTX_RESULT_ENTRY_(name, code, text) {code, text},
struct ResultEntry {
    int32_t Code;
    const char *Text;
};
constexpr ResultEntry kResults[] = {KT_RESULT_CODES(KTX_RESULT_ENTRY_)};
#undef KTX_RESULT_ENTRY_

#define KTX_REASON_TEXT_(name, code, text) text,
constexpr const char *kReasonTexts[] = {KT_FILE_REASONS(KTX_REASON_TEXT_)};
#undef KTX_REASON_TEXT_

std::string CurrentFileName(int32_t port) {
    char name[1100];
    int32_t n = ktGetFileName(port, name, sizeof name);
    if (n <= 0) return "";
    if (n >= static_cast<int32_t>(sizeof name)) n = sizeof name - 1;
    name[n] = '\0';
    return name;
}

bool Zmodem(int32_t state) { return state >= KT_ZTX_BEGIN && state <= KT_ZRX_LAST; }
bool ZmodemData(int32_t state) { return state == KT_ZRX_AWAIT_DATA || state == KT_ZRX_DATA; }

void BeginFile(PortWatch &w, const std::string &name, int64_t size) {
    w.Current = FileRecord();
    w.Current.Name = name;
    w.Current.Path = JoinPath(w.Dir, name);
    w.Current.Size = size;
    w.InFile = true;
}

void DataBegins(PortWatch &w, uint32_t counter, uint64_t now) {
    w.Current.Started = true;
    w.Current.StartMs = now;
    w.Base = counter;
}

// Whether this step enters a file's data (see the table at the top).
bool EntersData(const PortWatch &w, int32_t state, int32_t packet) {
    const bool zmodem = Zmodem(state) || Zmodem(w.LastState);
    if (w.Sending) return zmodem ? state == KT_ZTX_DATA : state == KT_TX_LOAD && packet >= 1;
    if (zmodem) return w.LastState == KT_ZRX_FILE_INFO && ZmodemData(state);
    if (w.Batch) return state != KT_IDLE && w.LastPacket == 0 && packet >= 1;
    return state >= KT_RX_PACKET_SETUP;
}

// Whether the peer has answered, so that the transfer has begun.
bool PeerAnswered(const PortWatch &w, int32_t state) {
    if (state == KT_IDLE) return false;
    if (w.Sending) return Zmodem(state) ? state > KT_ZTX_INIT : state > KT_TX_AWAIT_START;
    if (Zmodem(state)) return state >= KT_ZRX_FILE_INFO;
    return state >= KT_RX_PACKET_SETUP;
}

// Whether this step of a sender opened a file and sent its name.
bool Opens(const PortWatch &w, int32_t state) {
    if (!w.Sending) return false;
    if (w.LastState == KT_ZTX_FILE && state == KT_ZTX_AWAIT_RPOS) return true;
    return w.LastState == KT_TX_OPEN && state == KT_TX_AWAIT_START;
}

void FollowData(PortWatch &w, int32_t state, int32_t packet, uint32_t counter, uint64_t now) {
    if (!w.InFile && Opens(w, state)) {
        std::string name = CurrentFileName(w.Port);
        if (!name.empty()) BeginFile(w, name, ktGetParameter(w.Port, ParFileSize));
    }
    if (w.InFile && w.Current.Started) return;
    if (!EntersData(w, state, packet)) return;
    if (!w.InFile) BeginFile(w, CurrentFileName(w.Port), ktGetParameter(w.Port, ParFileSize));
    DataBegins(w, counter, now);
}

void Announce(const PortWatch &w, const FileRecord &f) {
    if (!w.Announce) return;
    const std::string name = Printable(BaseName(f.Name));
    switch (f.Event) {
        case KT_FILE_DONE: ProgressFileDone(f, !w.Sending); break;
        case KT_FILE_SKIPPED: Note("skipped " + name + " (" + FileReasonText(f.Reason) + ")"); break;
        case KT_FILE_INCOMPLETE:
            // Where the transfer fails with it, its failure line says it.
            if (!f.AtEnd || ktGetParameter(w.Port, ParErrorCode) == 0) Complain("incomplete " + name + ": " + KeptLine(f));
            break;
        default: break;
    }
}

// The library's fact about a file, if this step made one: it ends the file
// being followed, or stands alone for a file whose data never moved (one
// skipped, or empty).
void TakeFileEvent(PortWatch &w, int32_t state, uint64_t now) {
    const int32_t kind = ktGetParameter(w.Port, ParFileEvent);
    if (kind != KT_FILE_DONE && kind != KT_FILE_SKIPPED && kind != KT_FILE_INCOMPLETE) return;
    FileRecord f = w.InFile ? w.Current : FileRecord();
    f.Name = CurrentFileName(w.Port);
    if (f.Name.empty()) f.Name = w.Current.Name;
    f.Path = JoinPath(w.Dir, f.Name);
    f.Event = kind;
    f.Reason = ktGetParameter(w.Port, ParFileReason);
    f.Done = ktGetParameter(w.Port, ParFileBytes);
    f.EndMs = now;
    if (!f.Started) f.StartMs = now;
    w.InFile = false;
    w.PeerStarted = true;
    f.AtEnd = state == KT_IDLE;
    w.Files.push_back(f);
    Announce(w, f);
}

// Bytes of the well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t Utf8Length(const std::string &text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; k++)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

const char *ResultText(int32_t code) {
    for (const ResultEntry &e : kResults)
        if (e.Code == code) return e.Text;
    return "Unknown result";
}

const char *FailureText(int32_t code, int32_t state) {
    // A ZMODEM sender awaits ZRINIT, not a start character.
    if (code == KT_NO_STARTUP && state >= KT_ZTX_BEGIN && state <= KT_ZTX_LAST) return "Expected ZRINIT not received";
    return ResultText(code);
}

const char *FileReasonText(int32_t why) {
    if (why < 0 || why >= static_cast<int32_t>(sizeof kReasonTexts / sizeof kReasonTexts[0])) return "";
    return kReasonTexts[why];
}

std::string DescribeFailure(int32_t code, int32_t state) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (%d) in state %d", FailureText(code, state), code, state);
    return text;
}

void DrainMessages(int32_t port) {
    char line[128];
    while (ktGetMessage(port, line, sizeof line) == 1) {
        if (g_Verbose <= 0) continue;
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (n == 0) continue;
        ProgressClear();
        // The library's lines quote names that came from the line.
        std::fprintf(stderr, "%s\n", Printable(std::string(line, n)).c_str());
    }
}

void WatchBegin(PortWatch &w, int32_t port, bool sending, bool batch, const std::string &dir,
                const std::string &singleName, bool announce) {
    w = PortWatch();
    w.Port = port;
    w.Sending = sending;
    w.Batch = batch;
    w.Dir = dir;
    w.SingleName = singleName;
    w.Announce = announce;
    w.LastState = ktGetParameter(port, ParState);
    w.Zmodem = Zmodem(w.LastState);
    w.LastPacket = -1;  // a packet number left from an earlier transfer is no 0 -> 1 step
    if (!sending && !batch) BeginFile(w, singleName, -1);
}

bool WatchStep(PortWatch &w) {
    int32_t result = ktDriver(w.Port);
    DrainMessages(w.Port);
    const uint64_t now = NowMs();
    int32_t state = ktGetParameter(w.Port, ParState);
    int32_t packet = ktGetParameter(w.Port, ParPacketNumber);
    int32_t acks = ktGetParameter(w.Port, ParAckCount);
    int32_t bytes = ktGetParameter(w.Port, w.Sending ? ParBytesSent : ParBytesReceived);
    w.Held = result == KT_HOLD;
    bool moved = result != KT_HOLD &&
                 (state != w.LastState || packet != w.LastPacket || acks != w.LastAcks || bytes != w.LastBytes);

    TakeFileEvent(w, state, now);
    FollowData(w, state, packet, static_cast<uint32_t>(bytes), now);
    if (PeerAnswered(w, state)) w.PeerStarted = true;

    if (state == KT_IDLE && !w.Idle) {
        w.Idle = true;
        w.Result = ktGetParameter(w.Port, ParErrorCode);
        w.ResultState = ktGetParameter(w.Port, ParErrorState);
        // A file still followed got no fact: a sender's file the transfer
        // ended in before the receiver confirmed it.
        if (w.InFile) {
            FileRecord f = w.Current;
            f.Done = WatchDone(w);
            f.EndMs = now;
            if (!f.Started) f.StartMs = now;
            f.AtEnd = true;
            w.Files.push_back(f);
            w.InFile = false;
        }
    }
    w.LastState = state;
    w.LastPacket = packet;
    w.LastAcks = acks;
    w.LastBytes = bytes;
    return moved;
}

int64_t WatchDone(PortWatch &w) {
    FileRecord &f = w.Current;
    if (!w.Sending) {
        // What is on disk is what arrived; the packet counter also counts packets
        // that were bad or repeated.
        int64_t onDisk = FileSizeOf(f.Path);
        if (onDisk >= 0) return onDisk;
    }
    if (!f.Started) return 0;
    uint32_t counter = static_cast<uint32_t>(ktGetParameter(w.Port, w.Sending ? ParBytesSent : ParBytesReceived));
    int64_t done = static_cast<int64_t>(counter - w.Base);
    if (f.Size >= 0 && done > f.Size) done = f.Size;
    return done;
}

std::string Printable(const std::string &text) {
    // C0 controls, DEL and C1 controls become \xHH: U+0080..U+009F in UTF-8,
    // and a byte 0x80..0x9F outside a UTF-8 sequence, which an 8-bit terminal
    // obeys. Everything else, UTF-8 and stray high bytes alike, stays.
    std::string out;
    const size_t n = text.size();
    size_t i = 0;
    auto escape = [&](size_t count) {
        for (size_t k = 0; k < count; k++, i++) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += hex;
        }
    };
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(1);
            continue;
        }
        const size_t length = Utf8Length(text, i);
        if (length == 0) {
            if (c <= 0x9F) escape(1);
            else out += text[i++];
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape(2);
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string CountOf(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace ktx
