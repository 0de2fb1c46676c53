#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/record.h"
#include "ktv32.h"
#include "platform/platform.h"
#include "port/port.h"
#include "rvx32.h"

namespace fz {

void Fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "\n*** KTV32 FUZZ INVARIANT BROKEN: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    for (int32_t port = g_Settings.FirstPort; port >= 0 && port <= g_Settings.LastPort; port++) {
        // The library's own account of what happened helps the diagnosis.
        char line[128];
        fprintf(stderr, "port %d: state=%d error=%d errorState=%d packet=%d\n", port, ktGetParameter(port, ParState),
                ktGetParameter(port, ParErrorCode), ktGetParameter(port, ParErrorState),
                ktGetParameter(port, ParPacketNumber));
        while (ktGetMessage(port, line, sizeof line) == 1) fprintf(stderr, "  | %s\n", line);
    }
    abort();
}

uint32_t Clock::Now = 0;
uint32_t Clock::Tick() { return Now; }

namespace {

Sandbox g_box;
std::string g_prefix;  // the directory as the library spells it, separator included
std::vector<std::string> g_created;
std::vector<int32_t> g_open;
bool g_forbidCreate = false;
bool g_peerOpen = false;
Faults g_faults, g_nextFaults;

void NoYield() {}

void Track(int32_t handle, const char *what, const char *path) {
    if (handle <= 0) return;
    if (std::find(g_open.begin(), g_open.end(), handle) != g_open.end())
        Fail("%s('%s') answered handle %d, which the library already holds", what, path, handle);
    g_open.push_back(handle);
}

// The one way the library may create a file: inside its directory, under a name
// with no separator in it.
int32_t CheckedCreate(const char *path) {
    if (g_forbidCreate) Fail("a sender created a file: '%s'", path);
    if (strncmp(path, g_prefix.c_str(), g_prefix.size()) != 0)
        Fail("file created outside the directory: '%s' (directory '%s')", path, g_prefix.c_str());
    const char *rest = path + g_prefix.size();
    for (const char *p = rest; *p; p++)
        if (*p == '/' || *p == '\\') Fail("file created below or beside the directory: '%s'", path);
    if (g_faults.CreateFails) return -1;
    int32_t h = g_PlatDefault.FileCreate(path);
    Track(h, "FileCreate", path);
    if (h > 0) g_created.push_back(rest);
    return h;
}

int32_t CheckedOpenRead(const char *path) {
    if (g_faults.OpenFails) return -1;
    int32_t h = g_PlatDefault.FileOpenRead(path);
    Track(h, "FileOpenRead", path);
    return h;
}

// A handle closed twice could close a descriptor the application has opened since.
int32_t CheckedClose(int32_t file) {
    auto it = std::find(g_open.begin(), g_open.end(), file);
    if (it == g_open.end()) Fail("FileClose(%d) of a handle the library does not hold", file);
    g_open.erase(it);
    return g_PlatDefault.FileClose(file);
}

// A transfer of count bytes cut short once the budget is spent: the bytes that
// still fit, or -1 when none do.
template <class F> int32_t Budgeted(int64_t *budget, int32_t count, F call) {
    if (*budget < 0) return call(count);
    int32_t n = count < *budget ? count : static_cast<int32_t>(*budget);
    if (n == 0 && count > 0) return -1;
    int32_t done = call(n);
    if (done > 0) *budget -= done;
    return done;
}

// No file call is larger than the buffer it reads into or writes from: a packet's
// Data, or in ZMODEM the read-ahead (ZData) and the gathered file bytes (ZOut).
bool ZmodemRunning() {
    for (int32_t port : {kLib, kPeer}) {
        int32_t s = ktGetParameter(port, ParState);
        if (s >= KT_ZTX_BEGIN && s <= KT_ZRX_LAST) return true;
    }
    return false;
}
int32_t LargestRead() { return ZmodemRunning() ? kZSubpacketMax : kDataSize; }
int32_t LargestWrite() { return ZmodemRunning() ? static_cast<int32_t>(sizeof(PortRecord::ZOut)) : kDataSize; }

bool HeldHandle(int32_t file) { return std::find(g_open.begin(), g_open.end(), file) != g_open.end(); }

int32_t CheckedRead(int32_t file, void *buffer, int32_t count) {
    if (!HeldHandle(file)) Fail("FileRead(%d) of a handle the library does not hold", file);
    if (count < 0 || count > LargestRead()) Fail("FileRead(%d) with count %d", file, count);
    return Budgeted(&g_faults.ReadBudget, count, [&](int32_t n) { return g_PlatDefault.FileRead(file, buffer, n); });
}

int32_t CheckedWrite(int32_t file, const void *buffer, int32_t count) {
    if (!HeldHandle(file)) Fail("FileWrite(%d) of a handle the library does not hold", file);
    if (count < 0 || count > LargestWrite()) Fail("FileWrite(%d) with count %d", file, count);
    return Budgeted(&g_faults.WriteBudget, count, [&](int32_t n) { return g_PlatDefault.FileWrite(file, buffer, n); });
}

int32_t CheckedSeek(int32_t file, int32_t offset, int32_t origin) {
    if (!HeldHandle(file)) Fail("FileSeek(%d) of a handle the library does not hold", file);
    if (g_faults.SeekFails) return -1;
    return g_PlatDefault.FileSeek(file, offset, origin);
}

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) Fail("cannot list '%s'", dir.c_str());
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveSandbox() {
    if (g_box.Root.empty()) return;
    for (const std::string *d : {&g_box.Rx, &g_box.Tx}) {
        for (const std::string &n : Entries(*d)) unlink((*d + "/" + n).c_str());
        rmdir(d->c_str());
    }
    rmdir(g_box.Root.c_str());
}

}  // namespace

uint32_t Config::LongestWait(bool sender) const {
    int32_t factor = sender ? std::max({WaitFactor, AckWaitFactor, 2}) : std::max({WaitFactor, RxWaitFactor, 1});
    uint32_t unit = static_cast<uint32_t>(factor) * static_cast<uint32_t>(TimeUnit);
    if (!sender) return unit;
    return std::max(unit, static_cast<uint32_t>(StartTimeoutSeconds) * 1000u);
}

uint32_t Config::LineTime(int32_t queued) const {
    uint32_t ms = static_cast<uint32_t>(LatencyMs);
    if (Baud > 0 && queued > 0) ms += static_cast<uint32_t>(static_cast<uint64_t>(queued) * 10000u / static_cast<uint32_t>(Baud)) + 1;
    return ms;
}

void DecodeTiming(uint8_t timing, uint8_t waits, Config *c) {
    static const int32_t kUnits[4] = {1000, 100, 10, 1};
    static const uint32_t kStarts[4] = {1000, 0xFFFFF000u, 0x7FFFF000u, 0xFFFFFFF0u};
    c->TimeUnit = kUnits[timing & 3];
    c->ClockStart = kStarts[(timing >> 2) & 3];
    int wf = timing >> 4;
    c->WaitFactor = wf == 0 ? 2 : 1 + (wf - 1) % 10;
    int rx = waits & 15;
    c->RxWaitFactor = rx == 0 ? 5 : (rx - 1) % 11;
    int ack = waits >> 4;
    c->AckWaitFactor = ack == 0 ? 10 : (ack - 1) % 11;
}

void DecodeFaults(uint8_t b, Faults *f) {
    static const int64_t kBudgets[8] = {-1, -1, -1, -1, 0, 100, 1000, 3000};
    *f = Faults{};
    f->WriteBudget = f->ReadBudget = kBudgets[b & 7];
    f->CreateFails = f->OpenFails = (b & 8) != 0;
    f->SeekFails = (b & 16) != 0;
}

void SetFaults(const Faults &f) { g_nextFaults = f; }

void DecodeLine(int line, Config *c) {
    static const int32_t kBauds[4] = {0, 0, 115200, 9600};
    c->Baud = kBauds[line & 3];
    c->LatencyMs = (line & 3) == 1 ? 20 : 0;
}

const Sandbox &Box() { return g_box; }

// Sandboxes of runs that ended without their exit handlers (a crash, a signal,
// libFuzzer's fork mode ending a job) are removed by the next run: each is named
// after its process, and one whose process is gone is stale.
void RemoveStaleSandboxes(const std::string &base) {
    DIR *d = opendir(base.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        int pid = 0;
        if (sscanf(e->d_name, "ktv32-fuzz-%d-", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
            stale.push_back(base + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string &root : stale) {
        for (const char *sub : {"/rx", "/tx"}) {
            std::string dir = root + sub;
            if (DIR *s = opendir(dir.c_str())) {
                while (dirent *e = readdir(s))
                    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                        unlink((dir + "/" + e->d_name).c_str());
                closedir(s);
            }
            rmdir(dir.c_str());
        }
        rmdir(root.c_str());
    }
}

void Init() {
    if (!g_box.Root.empty()) return;
    const char *base = getenv("KTV32_FUZZ_TMP");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    RemoveStaleSandboxes(base);
    std::string tmpl = std::string(base) + "/ktv32-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) Fail("mkdtemp in '%s' failed", base);
    g_box.Root = buf.data();
    g_box.Rx = g_box.Root + "/rx";
    g_box.Tx = g_box.Root + "/tx";
    if (mkdir(g_box.Rx.c_str(), 0755) != 0 || mkdir(g_box.Tx.c_str(), 0755) != 0) Fail("mkdir in sandbox failed");
    atexit(RemoveSandbox);
}

namespace {

void Begin(const Config &c, int32_t lastLib) {
    Init();
    g_Settings = Settings{};
    g_Plat = g_PlatDefault;
    g_Plat.TickCount = Clock::Tick;
    g_Plat.Yield = NoYield;  // a system call per step would dominate the run time
    g_Plat.FileCreate = CheckedCreate;
    g_Plat.FileOpenRead = CheckedOpenRead;
    g_Plat.FileClose = CheckedClose;
    g_Plat.FileRead = CheckedRead;
    g_Plat.FileWrite = CheckedWrite;
    g_Plat.FileSeek = CheckedSeek;
    g_Rvx = g_RvxDefault;
    g_created.clear();
    g_open.clear();
    g_forbidCreate = false;
    g_faults = g_nextFaults;
    g_nextFaults = Faults{};

    Clock::Now = c.ClockStart;
    rvxSetClock(Clock::Tick);  // re-installing takes the new reading as the base: no jump

    if (ktAcquire(kLib, lastLib) != 0) Fail("ktAcquire failed");
    if (rvxLink(kLib, kPeer) != 0) Fail("rvxLink failed");
    g_peerOpen = lastLib == kLib;
    for (int32_t p : {kLib, kPeer}) {
        rvxSetLine(p, RVX_LINE_BAUD, c.Baud);
        rvxSetLine(p, RVX_SIM_LATENCY_MS, c.LatencyMs);
    }

    ktSetParameter(kLib, ParTimeUnit, c.TimeUnit);
    ktSetParameter(kLib, ParWaitFactor, c.WaitFactor);
    ktSetParameter(kLib, ParRxWaitFactor, c.RxWaitFactor);
    ktSetParameter(kLib, ParAckWaitFactor, c.AckWaitFactor);
    ktSetParameter(kLib, ParStartTimeout, c.StartTimeoutSeconds);
    ktSetParameter(kLib, ParNakShortPackets, c.NakShortPackets);
    ktSetParameter(kLib, ParPadChar, c.PadChar);
    ktDebug(c.Debug);
}

void SetDirectory(int32_t port, const std::string &directory) {
    int32_t n = ktSetString(port, StrDirectory, directory.c_str());
    if (n != static_cast<int32_t>(directory.size())) Fail("ktSetString(StrDirectory) answered %d", n);
}

}  // namespace

void BeginSession(const Config &c, const std::string &directory) {
    Begin(c, kLib);
    SetDirectory(kLib, directory);
    g_prefix = directory + "\\";
}

void BeginLoopSession(const Config &c, const std::string &rxDirectory, const std::string &txDirectory) {
    Begin(c, kPeer);
    SetDirectory(kLib, txDirectory);
    SetDirectory(kPeer, rxDirectory);
    g_prefix = rxDirectory + "\\";
}

void EndSession() {
    const int32_t lastLib = g_Settings.LastPort;
    for (int32_t port = kLib; port <= lastLib; port++) {
        if (getenv("KTV32_FUZZ_TRACE"))
            fprintf(stderr, "end: port %d state=%d result=%d errorState=%d acked=%d created=%zu\n", port,
                    ktGetParameter(port, ParState), ktGetParameter(port, ParErrorCode),
                    ktGetParameter(port, ParErrorState), ktGetParameter(port, ParAckCount), g_created.size());
        char line[96];
        while (ktGetMessage(port, line, sizeof line) == 1) {
        }
        ktAbort(port);
    }
    if (!g_open.empty()) Fail("%zu file(s) still open after ktAbort", g_open.size());
    ktRelease();
    rvxClose(kLib);
    if (g_peerOpen || lastLib == kPeer) rvxClose(kPeer);
    g_peerOpen = false;
    rvxSetClock(nullptr);

    for (const std::string &n : Entries(g_box.Root))
        if (n != "rx" && n != "tx") Fail("'%s' appeared beside the receive directory", n.c_str());
    for (const std::string &n : Entries(g_box.Rx)) {
        std::string path = g_box.Rx + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            Fail("'%s' in the receive directory is not a plain file", n.c_str());
        if (std::find(g_created.begin(), g_created.end(), n) == g_created.end())
            Fail("'%s' in the receive directory was not created through the library's file calls", n.c_str());
        unlink(path.c_str());
    }
    // Freed within the run that allocated it: libFuzzer runs an input again to
    // look for a leak whenever allocations and frees of a run do not match.
    g_created.clear();
}

const std::vector<std::string> &Created() { return g_created; }
size_t OpenHandles() { return g_open.size(); }
void ForbidCreate(bool forbid) { g_forbidCreate = forbid; }

void PeerPut(const uint8_t *bytes, size_t n) {
    if (n == 0 || !g_peerOpen) return;
    int32_t r = rvxPutBuffer(kPeer, reinterpret_cast<const char *>(bytes), static_cast<int32_t>(n));
    if (r != static_cast<int32_t>(n)) Fail("rvxPutBuffer on the peer end answered %d for %zu bytes", r, n);
}

void PeerSetCts(int on) {
    if (g_peerOpen) rvxSetLine(kPeer, RVX_SIM_CTS, on ? 1 : 0);
}

void PeerHangUp() {
    if (g_peerOpen) rvxClose(kPeer);
    g_peerOpen = false;
}

bool PeerOpen() { return g_peerOpen; }

size_t PeerTake(PeerLog *log) {
    char buf[4096];
    size_t total = 0;
    while (g_peerOpen) {
        int32_t n = rvxGetBuffer(kPeer, buf, sizeof buf);
        if (n <= 0) break;
        for (int32_t i = 0; i < n; i++) log->Count[static_cast<uint8_t>(buf[i])]++;
        log->Total += static_cast<uint64_t>(n);
        log->Recent.append(buf, static_cast<size_t>(n));
        if (log->Recent.size() > 64) log->Recent.erase(0, log->Recent.size() - 64);
        total += static_cast<size_t>(n);
    }
    return total;
}

int32_t Drive(bool receiver, int32_t port) {
    // KTV32_FUZZ_TRACE=1 when replaying one input: every step and message.
    static const bool trace = getenv("KTV32_FUZZ_TRACE") != nullptr;
    auto files = [port] {
        return ktGetParameter(port, ParFilesDone) + ktGetParameter(port, ParFilesSkipped) +
               ktGetParameter(port, ParFilesIncomplete);
    };
    const int32_t filesBefore = files();
    int32_t r = ktDriver(port);
    // One step finishes at most one file, and tells which.
    const int32_t finished = files() - filesBefore;
    const int32_t event = ktGetParameter(port, ParFileEvent);
    if (finished > 1 || finished < 0 || (finished == 1) != (event != KT_FILE_NONE))
        Fail("a step finished %d file(s) and reports file event %d", finished, event);
    if (trace) {
        char line[128];
        fprintf(stderr, "t=%u port %d driver=%d rxq=%d txq=%d\n", Clock::Now, port, r, rvxRxQue(port),
                rvxTxQue(port));
        while (ktGetMessage(port, line, sizeof line) == 1) fprintf(stderr, "  | %s\n", line);
    }
    bool ok = r == 0 || r == KT_TIMED_OUT ||
              (receiver ? (r >= RX_BEGIN && r <= RX_VERIFY) || (r >= KT_ZRX_BEGIN && r <= KT_ZRX_LAST) ||
                              (r >= KT_KRX_BEGIN && r <= KT_KRX_LAST)
                        : (r >= TX_BEGIN && r <= TX_NEXT) || r == KT_HOLD || (r >= KT_ZTX_BEGIN && r <= KT_ZTX_LAST) ||
                              (r >= KT_KTX_BEGIN && r <= KT_KTX_LAST));
    if (!ok) Fail("ktDriver answered %d", r);
    int32_t state = ktGetParameter(port, ParState);
    if (r >= 0 && r != KT_HOLD && state != r) Fail("ktDriver answered %d but ParState reads %d", r, state);
    if (state == IDLE) {
        int32_t code = ktGetParameter(port, ParErrorCode);
        if (!KnownResult(code)) Fail("transfer ended with result %d, which is no listed code", code);
        // A port holds at most one file, and only while its transfer runs.
        size_t busy = 0;
        for (int32_t p = kLib; p <= g_Settings.LastPort; p++) busy += ktGetParameter(p, ParState) != IDLE;
        if (g_open.size() > busy)
            Fail("transfer ended (result %d) with %zu file(s) still open", code, g_open.size() - busy);
    }
    return state;
}

int32_t DriveSteps(bool receiver, int calls, uint32_t step, PeerLog *log) {
    int32_t state = ktGetParameter(kLib, ParState);
    for (int i = 0; i < calls; i++) {
        state = Drive(receiver);
        PeerTake(log);
        Clock::Advance(step);
        if (state == IDLE) break;
    }
    return state;
}

uint8_t Sum8(const uint8_t *data, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + data[i]);
    return s;
}

uint16_t Crc16(const uint8_t *data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string Frame(uint8_t header, uint8_t blk, uint8_t cmp, const uint8_t *data, size_t n, bool checksum,
                  uint16_t damage) {
    std::string f;
    f.reserve(n + 5);
    f.push_back(static_cast<char>(header));
    f.push_back(static_cast<char>(blk));
    f.push_back(static_cast<char>(cmp));
    f.append(reinterpret_cast<const char *>(data), n);
    if (checksum) {
        f.push_back(static_cast<char>(Sum8(data, n) ^ damage));
    } else {
        uint16_t crc = static_cast<uint16_t>(Crc16(data, n) ^ damage);
        f.push_back(static_cast<char>(crc >> 8));
        f.push_back(static_cast<char>(crc & 0xFF));
    }
    return f;
}

bool KnownResult(int32_t code) {
#define FZ_RESULT_CASE_(name, value, text) \
    case value:                            \
        return true;
    switch (code) { KT_RESULT_CODES(FZ_RESULT_CASE_) default: return false; }
#undef FZ_RESULT_CASE_
}

}  // namespace fz
