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

// Every state of a transfer in words: what the end was doing, for every line
// that names a state ("... while waiting for the receiver to start").
struct StateEntry {
    int32_t State;
    const char *Text;
};
constexpr StateEntry kStates[] = {
    {KT_TX_BEGIN, "starting to send"},
    {KT_TX_OPEN, "opening the next file to send"},
    {KT_TX_AWAIT_START, "waiting for the receiver to start"},
    {KT_TX_FIRST_PACKET, "beginning a file"},
    {KT_TX_LOAD, "reading the file into a packet"},
    {KT_TX_SEND_EOT, "sending the end of the file (EOT)"},
    {KT_TX_AWAIT_EOT_ACK, "waiting for the receiver to acknowledge the end of the file"},
    {KT_TX_PACKET_SETUP, "preparing a packet"},
    {KT_TX_SEND_HEADER, "sending a packet's header"},
    {KT_TX_CLEAR_CHECK, "preparing a packet's check value"},
    {KT_TX_SEND_DATA, "sending a packet's data"},
    {KT_TX_SEND_CHECK, "sending a packet's check value"},
    {KT_TX_AWAIT_ACK, "waiting for the receiver to acknowledge a packet"},
    {KT_TX_ACKED, "taking the receiver's acknowledgement"},
    {KT_TX_NEXT, "moving on to the next packet"},
    {KT_RX_BEGIN, "starting to receive"},
    {KT_RX_SEND_NCG, "asking the sender to start"},
    {KT_RX_AWAIT_FIRST, "waiting for the sender's first packet"},
    {KT_RX_OPEN, "creating the file"},
    {KT_RX_FIRST_PACKET, "beginning a file"},
    {KT_RX_PACKET_SETUP, "waiting for the next packet"},
    {KT_RX_STORE, "writing a packet to the file"},
    {KT_RX_AWAIT_HEADER, "waiting for a packet"},
    {KT_RX_READ_DATA, "reading a packet's data"},
    {KT_RX_READ_BLOCK, "reading a packet's block number"},
    {KT_RX_READ_COMPLEMENT, "reading a packet's block number complement"},
    {KT_RX_READ_CHECK1, "reading a packet's check value"},
    {KT_RX_READ_CHECK2, "reading a packet's check value"},
    {KT_RX_VERIFY, "checking a packet"},
    {KT_ZTX_BEGIN, "starting to send"},
    {KT_ZTX_INIT, "waiting for the receiver to start"},
    {KT_ZTX_FILE, "offering the next file (ZFILE)"},
    {KT_ZTX_AWAIT_RPOS, "waiting for the receiver to take or skip the file (ZRPOS, ZSKIP)"},
    {KT_ZTX_DATA, "sending the file's data"},
    {KT_ZTX_AWAIT_ACK, "waiting for the receiver to acknowledge data (ZACK)"},
    {KT_ZTX_EOF, "waiting for the receiver to confirm the end of the file (ZEOF)"},
    {KT_ZTX_FIN, "ending the session (ZFIN)"},
    {KT_ZTX_SINIT, "waiting for the receiver to take the escaping asked (ZSINIT)"},
    {KT_ZTX_CRC, "answering the receiver's check of its part of the file (ZCRC)"},
    {KT_ZRX_BEGIN, "starting to receive"},
    {KT_ZRX_INIT, "asking the sender to start (ZRINIT)"},
    {KT_ZRX_AWAIT_FRAME, "waiting for the sender's next file or its end (ZFILE, ZFIN)"},
    {KT_ZRX_FILE_INFO, "reading a file's name and size (ZFILE)"},
    {KT_ZRX_AWAIT_DATA, "waiting for the file's data (ZDATA)"},
    {KT_ZRX_DATA, "receiving the file's data"},
    {KT_ZRX_FIN, "ending the session (ZFIN)"},
    {KT_ZRX_SINIT, "reading the sender's escaping (ZSINIT)"},
    {KT_ZRX_COMMAND, "refusing a command from the line (ZCOMMAND)"},
    {KT_ZRX_CHECK, "checking the part of the file here before resuming (ZCRC)"},
    {KT_KTX_BEGIN, "starting to send"},
    {KT_KTX_INIT, "waiting for the receiver to start"},
    {KT_KTX_FILE, "opening the next file to send"},
    {KT_KTX_AWAIT_FILE, "waiting for the receiver to take the file's header (F)"},
    {KT_KTX_ATTR, "waiting for the receiver to take or refuse the file's attributes (A)"},
    {KT_KTX_DATA, "sending the file's data packets (D)"},
    {KT_KTX_EOF, "waiting for the receiver to confirm the end of the file (Z)"},
    {KT_KTX_BREAK, "waiting for the receiver to confirm the end of the batch (B)"},
    {KT_KRX_BEGIN, "starting to receive"},
    {KT_KRX_INIT, "waiting for the sender's Send-Init packet (S)"},
    {KT_KRX_FILE, "waiting for the sender's next file (F) or its end (B)"},
    {KT_KRX_DATA, "receiving the file's data"},
};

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
bool Kermit(int32_t state) { return state >= KT_KTX_BEGIN && state <= KT_KRX_LAST; }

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
    if (Kermit(state) || Kermit(w.LastState))
        return w.Sending ? state == KT_KTX_DATA && w.LastState != KT_KTX_DATA
                         // from its header's ACK: a window's first data packet is on the line by then
                         : state == KT_KRX_DATA && (w.LastState != KT_KRX_DATA || packet != w.LastPacket);
    const bool zmodem = Zmodem(state) || Zmodem(w.LastState);
    if (w.Sending) return zmodem ? state == KT_ZTX_DATA : state == KT_TX_LOAD && packet >= 1;
    if (zmodem) return w.LastState == KT_ZRX_FILE_INFO && ZmodemData(state);
    if (w.Batch) return state != KT_IDLE && w.LastPacket == 0 && packet >= 1;
    return state >= KT_RX_PACKET_SETUP;
}

// Whether the peer has answered, so that the transfer has begun.
bool PeerAnswered(const PortWatch &w, int32_t state) {
    if (state == KT_IDLE) return false;
    if (Kermit(state)) return w.Sending ? state > KT_KTX_INIT : state >= KT_KRX_FILE;
    if (w.Sending) return Zmodem(state) ? state > KT_ZTX_INIT : state > KT_TX_AWAIT_START;
    if (Zmodem(state)) return state >= KT_ZRX_FILE_INFO;
    return state >= KT_RX_PACKET_SETUP;
}

// Whether this step of a sender opened a file and sent its name.
bool Opens(const PortWatch &w, int32_t state) {
    if (!w.Sending) return false;
    if (w.LastState == KT_ZTX_FILE && state == KT_ZTX_AWAIT_RPOS) return true;
    if (w.LastState == KT_KTX_FILE && state == KT_KTX_AWAIT_FILE) return true;
    return w.LastState == KT_TX_OPEN && state == KT_TX_AWAIT_START;
}

void FollowData(PortWatch &w, int32_t state, int32_t packet, uint32_t counter, uint64_t now) {
    if (!w.InFile && Opens(w, state)) {
        std::string name = CurrentFileName(w.Port);
        if (!name.empty()) BeginFile(w, name, ktGetParameter(w.Port, ParFileSize));
    }
    // A Kermit file's size comes in its attributes, after its data phase began.
    if (w.InFile && w.Current.Size <= 0 && state == KT_KRX_DATA) {
        const int32_t size = ktGetParameter(w.Port, ParFileSize);
        if (size > 0) w.Current.Size = size;
    }
    if (w.InFile && w.Current.Started) return;
    if (!EntersData(w, state, packet)) return;
    if (!w.InFile) BeginFile(w, CurrentFileName(w.Port), ktGetParameter(w.Port, ParFileSize));
    DataBegins(w, counter, now);
}

// The name a YMODEM file would have had that the library stored under a
// distinct one: NAME for NAME.1, NAME.2, ...
std::string NameBeforeSuffix(const std::string &name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
    for (size_t i = dot + 1; i < name.size(); i++)
        if (name[i] < '0' || name[i] > '9') return name;
    return name.substr(0, dot);
}

void Announce(const PortWatch &w, const FileRecord &f) {
    if (!w.Announce) return;
    const std::string name = Printable(BaseName(f.Name));
    switch (f.Event) {
        case KT_FILE_DONE:
            if (!w.Sending && f.Reason == KT_WHY_RENAMED) {
                // Kept apart from a file of the name it came with: here before
                // (-y replaces those), or an earlier file of this batch.
                const std::string first = Printable(NameBeforeSuffix(BaseName(f.Name)));
                Note(FileDoneLine(f, true) + "; stored as " + name + " because " +
                     (w.Overwrite ? "an earlier file of this batch is " + first
                                  : first + " exists (it is kept; -y replaces it)"));
                break;
            }
            ProgressFileDone(f, !w.Sending);
            break;
        case KT_FILE_SKIPPED: Note("skipped " + name + " (" + FileReasonText(f.Reason) + ")"); break;
        case KT_FILE_INCOMPLETE:
            // Where the transfer fails with it, its failure line says it.
            if (!f.AtEnd || ktGetParameter(w.Port, ParErrorCode) == 0)
                Complain("incomplete " + name + ": " + KeptLine(f) +
                         (w.Zmodem && !w.Sending && f.Done > 0 ? ResumeHint() : ""));
            break;
        default: break;
    }
}

// A ZMODEM receiver's ZRINIT, a hex header (ZPAD ZPAD ZDLE 'B' and the type
// 01 in hex), reaching an XMODEM or YMODEM sender that awaits its start
// character. That state reads at most one byte a step, so each change of the
// last byte read is a byte that came; ZDLE "B01" has no byte twice in a row.
void FollowStartBytes(PortWatch &w) {
    if (!w.Sending || w.Zmodem || w.LastState != KT_TX_AWAIT_START) return;
    const int32_t c = ktGetParameter(w.Port, ParLastRxChar) & 0xff;
    if (c == w.LastRxChar) return;
    w.LastRxChar = c;
    static const int32_t kZrinit[] = {0x18, 'B', '0', '1'};
    if (c == kZrinit[w.ZrinitMatched])
        w.ZrinitMatched++;
    else
        w.ZrinitMatched = c == kZrinit[0] ? 1 : 0;
    if (w.ZrinitMatched == 4) {
        w.ZmodemAsked = true;
        w.ZrinitMatched = 0;
    }
}

// The library's fact about a file, if this step made one: it ends the file
// being followed, or stands alone for a file whose data never moved (one
// skipped, or empty).
void TakeFileEvent(PortWatch &w, int32_t state, uint64_t now) {
    const int32_t kind = ktGetParameter(w.Port, ParFileEvent);
    if (kind != KT_FILE_DONE && kind != KT_FILE_SKIPPED && kind != KT_FILE_INCOMPLETE) return;
    FileRecord f = w.InFile ? w.Current : FileRecord();
    // A single file received has the name and place the tool gave it.
    if (w.Sending || w.Batch) {
        f.Name = CurrentFileName(w.Port);
        if (f.Name.empty()) f.Name = w.Current.Name;
        f.Path = JoinPath(w.Dir, f.Name);
    }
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

const char *ResumeHint() { return "; ktx recv -P zmodem --resume continues it when the sender sends it again"; }

const char *ResultText(int32_t code) {
    for (const ResultEntry &e : kResults)
        if (e.Code == code) return e.Text;
    return "Unknown result";
}

const char *FailureText(int32_t code, int32_t state) {
    // A ZMODEM sender awaits ZRINIT, not a start character.
    if (code == KT_NO_STARTUP && state >= KT_ZTX_BEGIN && state <= KT_ZTX_LAST) return "Expected ZRINIT not received";
    // Nor does a Kermit sender: it sends its Send-Init until it is answered.
    if (code == KT_NO_STARTUP && state >= KT_KTX_BEGIN && state <= KT_KTX_LAST)
        return "Expected ACK of the Send-Init packet (S) not received";
    if (code == KT_NO_STARTUP && state >= KT_KRX_BEGIN && state <= KT_KRX_LAST)
        return "Expected Send-Init packet (S) not received";
    return ResultText(code);
}

const char *PrefixingHint(const Options &o, bool sending, int32_t code) {
    // A receiver that refuses every packet holding a bare control character
    // makes the sender use up its tries on the first one (U-Boot's loadb NAKs
    // it, and a bare ^C ends loadb altogether).
    if (!sending || o.Proto->Batch != KT_KERMIT || code != KT_RETRY_LIMIT) return "";
    if (o.Prefixing == 0)
        return "; with --prefixing minimal: a receiver that refuses bare control characters (U-Boot's loadb) needs "
               "--prefixing all";
    if (o.Prefixing == 2)
        return "; with --prefixing none: a receiver that refuses bare control characters (U-Boot's loadb) needs "
               "--prefixing all";
    return "";
}

const char *FileReasonText(int32_t why) {
    if (why < 0 || why >= static_cast<int32_t>(sizeof kReasonTexts / sizeof kReasonTexts[0])) return "";
    return kReasonTexts[why];
}

const char *StateText(int32_t state) {
    for (const StateEntry &e : kStates)
        if (e.State == state) return e.Text;
    return "";
}

std::string DescribeFailure(int32_t code, int32_t state) {
    std::string text = std::string(FailureText(code, state)) + " (" + std::to_string(code) + ")";
    const char *words = StateText(state);
    if (*words) text += std::string(" while ") + words;
    // The number is for whoever reads the library's log beside it.
    if (g_Verbose > 0 || !*words) text += " (state " + std::to_string(state) + ")";
    return text;
}

void DrainMessages(int32_t port, const std::string &label) {
    char line[128];
    while (ktGetMessage(port, line, sizeof line) == 1) {
        if (g_Verbose <= 0) continue;
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (n == 0) continue;
        ProgressClear();
        // The library's lines quote names that came from the line.
        if (!label.empty()) std::fprintf(stderr, "%s: ", Printable(label).c_str());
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
    w.Kermit = Kermit(w.LastState);
    w.LastPacket = -1;  // a packet number left from an earlier transfer is no 0 -> 1 step
    w.LastRxChar = ktGetParameter(port, ParLastRxChar) & 0xff;
    if (!sending && !batch) BeginFile(w, singleName, -1);
}

bool WatchStep(PortWatch &w) {
    int32_t result = ktDriver(w.Port);
    DrainMessages(w.Port, w.Label);
    const uint64_t now = NowMs();
    int32_t state = ktGetParameter(w.Port, ParState);
    int32_t packet = ktGetParameter(w.Port, ParPacketNumber);
    int32_t acks = ktGetParameter(w.Port, ParAckCount);
    int32_t bytes = ktGetParameter(w.Port, w.Sending ? ParBytesSent : ParBytesReceived);
    w.Held = result == KT_HOLD;
    bool moved = result != KT_HOLD &&
                 (state != w.LastState || packet != w.LastPacket || acks != w.LastAcks || bytes != w.LastBytes);

    FollowStartBytes(w);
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
