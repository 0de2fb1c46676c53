// Following a port's transfer from outside the library: which file is moving, how
// far it has got, when it began and ended. The library tells only its state and
// counters, so the files are found from the steps between states:
//
//   sender     202 -> 203            a file opened (or, with no name left, the batch ends)
//              205 with packet >= 1  its data begins
//              207 -> 202 | 0        its EOT acknowledged
//   receiver   single file: the first packet header (state 305 on) begins it,
//              the transfer's successful end ends it;
//              batch: packet number 0 -> 1 (packet 0 stored, file created) begins
//              it, 307 -> 300 (EOT acknowledged, next file) ends it.
//
// Every step is watched, so no transition is missed.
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

std::string CurrentFileName(int32_t port) {
    char name[1100];
    int32_t n = ktGetFileName(port, name, sizeof name);
    if (n <= 0) return "";
    if (n >= static_cast<int32_t>(sizeof name)) n = sizeof name - 1;
    name[n] = '\0';
    return name;
}

void FinishFile(PortWatch &w, uint64_t now, bool complete) {
    FileRecord &f = w.Current;
    f.Done = WatchDone(w);
    if (complete && w.Sending && f.Size >= 0) f.Done = f.Size;
    f.Complete = complete;
    f.EndMs = now;
    if (!f.Started) f.StartMs = now;
    w.Files.push_back(f);
    w.InFile = false;
    if (complete && w.Announce) ProgressFileDone(f, !w.Sending);
}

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

void FollowSender(PortWatch &w, int32_t state, int32_t packet, uint32_t counter, uint64_t now) {
    if (w.LastState == KT_TX_OPEN && state == KT_TX_AWAIT_START) {
        std::string name = CurrentFileName(w.Port);
        if (!name.empty()) BeginFile(w, name, ktGetParameter(w.Port, ParFileSize));
    }
    if (w.InFile && !w.Current.Started && state == KT_TX_LOAD && packet >= 1) DataBegins(w, counter, now);
    if (w.InFile && w.LastState == KT_TX_AWAIT_EOT_ACK &&
        (state == KT_TX_OPEN || (state == KT_IDLE && ktGetParameter(w.Port, ParErrorCode) == 0)))
        FinishFile(w, now, true);
    if (state != KT_IDLE && state > KT_TX_AWAIT_START) w.PeerStarted = true;
}

bool Zmodem(int32_t state) { return state >= KT_ZTX_BEGIN && state <= KT_ZRX_LAST; }

// A ZMODEM sender takes each file through FILE (its information goes out),
// AWAIT_RPOS, DATA and EOF; back at FILE, the file before is done: whole when
// the receiver answered its end (EOF), skipped otherwise.
void FollowZSender(PortWatch &w, int32_t state, uint32_t counter, uint64_t now) {
    if (w.InFile && state == KT_ZTX_FILE && w.LastState != KT_ZTX_FILE) {
        const bool whole = w.LastState == KT_ZTX_EOF;
        if (!whole && w.Announce) Note(w.Current.Name + ": skipped by the receiver");
        FinishFile(w, now, whole);
    }
    if (!w.InFile && w.LastState == KT_ZTX_FILE && state == KT_ZTX_AWAIT_RPOS) {
        std::string name = CurrentFileName(w.Port);
        if (!name.empty()) BeginFile(w, name, ktGetParameter(w.Port, ParFileSize));
    }
    if (w.InFile && !w.Current.Started && state == KT_ZTX_DATA) DataBegins(w, counter, now);
    if (state != KT_IDLE && state > KT_ZTX_INIT) w.PeerStarted = true;
}

// A ZMODEM receiver reads a file's information (FILE_INFO), then its data
// (AWAIT_DATA, DATA); leaving those for a frame of the session (the next file's
// ZFILE, ZFIN), the file is done.
void FollowZReceiver(PortWatch &w, int32_t state, uint32_t counter, uint64_t now) {
    const bool wasData = w.LastState == KT_ZRX_AWAIT_DATA || w.LastState == KT_ZRX_DATA;
    const bool inData = state == KT_ZRX_AWAIT_DATA || state == KT_ZRX_DATA;
    if (w.InFile && wasData && !inData && state != KT_IDLE) FinishFile(w, now, true);
    if (!w.InFile && w.LastState == KT_ZRX_FILE_INFO && inData) {
        BeginFile(w, CurrentFileName(w.Port), ktGetParameter(w.Port, ParFileSize));
        DataBegins(w, counter, now);
    }
    if (state >= KT_ZRX_FILE_INFO && state <= KT_ZRX_LAST) w.PeerStarted = true;
}

void FollowReceiver(PortWatch &w, int32_t state, int32_t packet, uint32_t counter, uint64_t now) {
    if (w.Batch) {
        if (state != KT_IDLE && w.LastPacket == 0 && packet >= 1 && !w.InFile) {
            BeginFile(w, CurrentFileName(w.Port), ktGetParameter(w.Port, ParFileSize));
            DataBegins(w, counter, now);
        }
        if (w.InFile && state == KT_RX_BEGIN && w.LastState != KT_RX_BEGIN) FinishFile(w, now, true);
    } else {
        if (w.InFile && !w.Current.Started && state >= KT_RX_PACKET_SETUP) DataBegins(w, 0, now);
        if (w.InFile && state == KT_IDLE && ktGetParameter(w.Port, ParErrorCode) == 0) FinishFile(w, now, true);
    }
    if (state >= KT_RX_PACKET_SETUP) w.PeerStarted = true;
}

}  // namespace

const char *ResultText(int32_t code) {
    for (const ResultEntry &e : kResults)
        if (e.Code == code) return e.Text;
    return "Unknown result";
}

std::string DescribeFailure(int32_t code, int32_t state) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (%d) in state %d", ResultText(code), code, state);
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
        std::fprintf(stderr, "%s\n", line);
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
    uint32_t counter = static_cast<uint32_t>(bytes);
    w.Held = result == KT_HOLD;
    bool moved = result != KT_HOLD &&
                 (state != w.LastState || packet != w.LastPacket || acks != w.LastAcks || bytes != w.LastBytes);

    if (w.Sending && (Zmodem(state) || Zmodem(w.LastState)))
        FollowZSender(w, state, counter, now);
    else if (!w.Sending && (Zmodem(state) || Zmodem(w.LastState)))
        FollowZReceiver(w, state, counter, now);
    else if (w.Sending)
        FollowSender(w, state, packet, counter, now);
    else
        FollowReceiver(w, state, packet, counter, now);

    if (state == KT_IDLE && !w.Idle) {
        w.Idle = true;
        w.Result = ktGetParameter(w.Port, ParErrorCode);
        w.ResultState = ktGetParameter(w.Port, ParErrorState);
        if (w.InFile) FinishFile(w, now, w.Result == 0);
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

}  // namespace ktx
