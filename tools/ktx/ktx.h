// ktx: the command-line tool. Shared declarations of its source files:
//   main.cpp     commands, options, usage, version
//   session.cpp  the library and the line around one transfer: send, recv
//   watch.cpp    following a port's transfer file by file, progress, messages
//   loop.cpp     sender and receiver in one process over a virtual null-modem
//   ports_posix.cpp, ports_win32.cpp
//                listing the serial devices of the system
//   sys.cpp, sys_posix.cpp, sys_win32.cpp (and sys.h between them)
//                the few operating-system calls the rest needs
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktx {

// Exit statuses. A stop by signal exits with 128 + the signal's number.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How often a running transfer reads the received size from disk for the progress shown.
constexpr uint64_t kProgressEveryMs = 100;

// ---------------------------------------------------------------------------
// Protocols and options
// ---------------------------------------------------------------------------

struct Protocol {
    const char *Name;
    int32_t Start;  // the receiver's start character: NAK, 'C' or 'G'
    int32_t OneK;   // the sender may use 1024-byte packets
    int32_t Batch;  // YMODEM: names and sizes in packet 0, any number of files
};

// Null for an unknown name.
const Protocol *FindProtocol(const std::string &name);
const Protocol &DefaultProtocol();

enum Command { CmdSend, CmdRecv, CmdLoop, CmdPorts };

struct Options {
    Command Cmd = CmdSend;
    const Protocol *Proto = nullptr;
    std::string Line;        // -l: device, COMn, tcp:HOST:PORT, fd:IN,OUT or "-"
    // Every line named (each -l, then the rows of --lines FILE), in order: more
    // than one, or --lines or --report at all, runs them together (multi.cpp).
    std::vector<std::string> Lines;
    std::string LinesFile;   // send, recv: --lines FILE
    int32_t LoopLines = 0;   // loop: --lines N, pairs of virtual lines
    std::string Report;      // --report FILE: JSON written at the end
    int32_t Baud = 115200;   // -b
    bool BaudGiven = false;
    std::string Dir;         // -d
    int32_t TimeUnit = -1;   // --timeunit, -1: the library's default
    int32_t StartTimeout = -1;  // --start-timeout, -1: the library's default
    // --retries: the most times one packet goes out. 10, as lrzsz allows, rides
    // out a noisy line that the library's own 4 would give up on.
    int32_t Retries = 10;
    // --hold: milliseconds a file's first packet holds before its check value
    // (the library's own is a quarter time unit).
    int32_t HoldMs = 0;
    int32_t Timeout = -1;    // --timeout, -1: the command's default, 0: never
    int Verbose = 0;         // -v count
    std::string LogFile;     // --log
    bool Quiet = false;      // -q
    // -y: a received file may replace one of its name. Without it none is
    // destroyed: ZMODEM skips such a file, YMODEM stores it as NAME.1, and an
    // XMODEM receive into an existing FILE is refused before the line is opened.
    bool Overwrite = false;
    // ZMODEM only (ParZResume, ParZWindow, ParZEscapeCtl): --resume continues a
    // file the receiver holds part of; --window N is the receiver's buffer
    // (-1: not given, the library's 0, full streaming); --escape-all escapes
    // every control character both ways.
    bool Resume = false;
    int32_t Window = -1;
    bool EscapeAll = false;
    // Kermit only (ParKPacketLength, ParKStreaming, ParKParity, ParKCtlPrefix;
    // --window is ParKWindow there): 0 / false / 0 / -1 leave the library's
    // defaults.
    int32_t PacketLength = 0;
    bool Streaming = false;
    int32_t Parity = 0;
    int32_t Prefixing = -1;
    // loop only: the simulated line
    int32_t NoisePpm = 0;
    int32_t DropPpm = 0;
    int32_t InsertPpm = 0;
    int32_t LatencyMs = 0;
    int32_t Seed = 1;
    std::vector<std::string> Files;
};

// Prints "ktx: MESSAGE" and the hint to standard error; the caller exits 2.
int UsageError(const std::string &message);

// Whether a serial line takes the rate (bits per second), and the rates it
// takes as a list for a message ("50, 75, ... or 4000000"). They are the rates
// RVX32 sets on every system; anything else it refuses.
bool LineTakesBaud(int32_t baud);
std::string LineBauds();

// ---------------------------------------------------------------------------
// Following a transfer (watch.cpp)
// ---------------------------------------------------------------------------

// One file of a transfer as the tool saw it pass.
struct FileRecord {
    std::string Name;     // as the library names it (the sender: as listed)
    std::string Path;     // where it is on disk: the file sent, or the file written
    int64_t Size = -1;    // measured (sender) or announced (batch receiver); -1 unknown
    int64_t Done = 0;     // bytes moved: sent and confirmed, or kept on disk
    uint64_t StartMs = 0; // its first data packet
    uint64_t EndMs = 0;   // the library's fact about it (or the transfer's end)
    bool Started = false; // data has begun to move
    // What the library said of it (KT_FILE_DONE, _SKIPPED, _INCOMPLETE) and why
    // (KT_WHY_*); 0 for a file it said nothing of: a sender's file the
    // transfer ended in before the receiver confirmed it.
    int32_t Event = 0;
    int32_t Reason = 0;
    bool AtEnd = false;   // the transfer ended with it (its failure line names it)
};

struct PortWatch {
    int32_t Port = 0;
    bool Sending = false;
    bool Batch = false;
    std::string Dir;          // the directory the port's names are in ("" = current)
    std::string SingleName;   // receiver of one file: its name
    bool Announce = false;    // one summary line per finished file
    bool Zmodem = false;      // a ZMODEM transfer: its peer is stopped by ZMODEM's abort
    bool Kermit = false;      // a Kermit transfer: its peer is stopped by an error packet
    bool Overwrite = false;   // -y: said with a file stored under a distinct name
    std::string Label;        // several lines: the line's name, before each library message shown
    // Last values seen, to tell a step that moved from one that did not.
    int32_t LastState = 0;
    int32_t LastPacket = 0;
    int32_t LastBytes = 0;
    int32_t LastAcks = 0;
    uint32_t Base = 0;        // the byte counter when the current file's data began
    bool InFile = false;
    bool PeerStarted = false; // the peer has answered: the transfer has begun
    bool Held = false;        // the last step answered 9999: the sender holds
    // An XMODEM or YMODEM sender awaiting its start character reads what comes
    // one byte a step: a ZMODEM receiver's ZRINIT among it sets ZmodemAsked.
    int32_t LastRxChar = -1;
    int ZrinitMatched = 0;    // bytes of ZDLE "B01" seen in a row
    bool ZmodemAsked = false;
    FileRecord Current;
    std::vector<FileRecord> Files;  // finished (or failed) files, in order
    int32_t Result = 0;       // ParErrorCode once idle
    int32_t ResultState = 0;  // ParErrorState once idle
    bool Idle = false;
};

// Arms nothing: sets up the watch of a port just armed by ktStartTx or ktStartRx.
void WatchBegin(PortWatch &w, int32_t port, bool sending, bool batch, const std::string &dir,
                const std::string &singleName, bool announce);

// Runs one ktDriver step on the port, drains its messages (shown when verbose) and
// follows the transfer. Returns true when the step moved the transfer on.
bool WatchStep(PortWatch &w);

// A file's bytes so far, truthfully: for a receiver what is on disk.
int64_t WatchDone(PortWatch &w);

// Shows or drops the lines of the message ring, depending on the -v level.
void DrainMessages(int32_t port, const std::string &label = "");

// "; ktx recv -P zmodem --resume continues it ...": said of a ZMODEM receiver's
// partial file.
const char *ResumeHint();
// The text of a result code ("Retry limit exceeded"); "Unknown result" when none.
const char *ResultText(int32_t code);
// The text of a transfer's result in the state it ended in: as ResultText, but
// a ZMODEM sender's -304 is "Expected ZRINIT not received", a Kermit sender's
// "Expected ACK of the Send-Init packet (S) not received".
const char *FailureText(int32_t code, int32_t state);
// "; with --prefixing minimal: ... needs --prefixing all" after a Kermit send
// with minimal (or none) prefixing that ran out of tries; "" otherwise.
const char *PrefixingHint(const Options &o, bool sending, int32_t code);
// What a transfer was doing in state, in words ("waiting for the receiver to
// acknowledge a packet"); "" for a number that is no state.
const char *StateText(int32_t state);
// "Retry limit exceeded (-311) while waiting for the receiver to acknowledge a
// packet", and " (state 213)" after it at -v (or for a state without words).
std::string DescribeFailure(int32_t code, int32_t state);
// The library's text of a KT_WHY_* reason ("exists already"); "" for none.
const char *FileReasonText(int32_t why);
// text with control characters as \xHH (ESC as \x1b), for a name that came from
// the line: printed as it is, it could drive the terminal.
std::string Printable(const std::string &text);
// "1 byte", "2 bytes": n and the word for one or for several.
std::string CountOf(int64_t n, const char *one, const char *many);

// Progress display on standard error: a bar on a terminal, plain lines every 2 s
// otherwise, nothing when quiet.
void ProgressInit(bool quiet);
bool ProgressShown();  // false with -q: nothing to update, and no size to read for it
void ProgressUpdate(const FileRecord &f, bool receiving, bool force);
void ProgressClear();  // before another line is written to standard error
// "sent data.bin: 65536 bytes in 5.9 s (11.1 kB/s)", shown unless quiet.
void ProgressFileDone(const FileRecord &f, bool receiving);
std::string FileDoneLine(const FileRecord &f, bool receiving);  // that line
// Messages on standard error that keep the progress bar intact.
void Note(const std::string &line);       // shown unless quiet
void Complain(const std::string &line);   // always shown

extern int g_Verbose;
extern bool g_Quiet;

std::string FormatRate(double bytesPerSecond);
std::string FormatSeconds(double s);

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

int RunSend(const Options &o);
int RunRecv(const Options &o);
int RunLoop(const Options &o);
int RunPorts(const Options &o);
// send and recv on several lines at once, loop on several pairs (multi.cpp).
int RunMulti(const Options &o);
int RunLoopLines(const Options &o);
// The folder under -d that recv gives a line's files: the line's name without
// "/dev/", every run of characters other than letters, digits, '.', '_' and
// '-' as one '-', none at either end ("rfc2217://10.0.0.5:4001" ->
// "rfc2217-10.0.0.5-4001").
std::string LineFolder(const std::string &line);

// Applies --timeunit, --start-timeout, -v and --log. Returns false (message given)
// when the log cannot be created.
bool ApplyLibrarySettings(const Options &o);

// The library's directory text for dir: none for "" and ".", and a form to which the
// library's own separator can be added. Empty result and false when too long.
bool LibraryDirectory(const std::string &dir, std::string *out);

// What ktStartTx is given for a list of paths: the directory text for the port
// (may be empty), the names (base names when all share a directory), and the
// directory the names are relative to.
struct SendList {
    std::string DirText;
    std::string Names;
    std::string Dir;
};
// Every path is a file that opens, checked before the line is touched; false
// (the first that is not named, with the system's reason) otherwise.
bool CheckSendable(const std::vector<std::string> &paths);
bool BuildSendList(const std::vector<std::string> &paths, bool batch, SendList *out, std::string *problem);

// The milliseconds a port may sleep between steps: until a byte comes or the
// library's next timer for it is due (ParNextWake), at most capMs.
int32_t WakeIn(int32_t port, int32_t capMs);

// The name a batch sender puts in packet 0 for path, by the library's rule: what
// follows the last '/', '\' or ':', at most 64 characters. A note for each
// file whose name would arrive otherwise than its base name.
std::string Packet0Name(const std::string &path);
void WarnAboutBatchNames(const std::vector<std::string> &paths);

// "partial file kept: PATH (N bytes)", or "empty file left: PATH".
std::string KeptFile(const std::string &path, int64_t bytes);
// KeptFile of a received file the library called incomplete, with its reason
// when it gave one: "partial file kept: PATH (N bytes): ended short of its size".
std::string KeptLine(const FileRecord &f);

// An XMODEM receive goes into a temporary file beside FILE, which takes FILE's
// name only once data came: a transfer that never began creates nothing, and
// with --overwrite an existing FILE is replaced by a whole file only. (The
// library creates the file it is given before it asks for the first packet.)
struct SingleTarget {
    bool Active = false;
    std::string Target;    // the FILE given, in -d's directory
    std::string Temp;      // what the library writes meanwhile, beside it
    bool Existed = false;  // Target was there (so --overwrite was given)
    bool Settled = false;  // Temp has been renamed or removed
};
// Sets up the receive of name in dir; returns the temporary name the library
// is to write.
std::string PrepareSingle(SingleTarget *single, const std::string &dir, const std::string &name);
// Settles the temporary file of a single file that did not arrive whole and
// says what is left.
std::string SettleUnfinished(SingleTarget &t);
// A YMODEM sender whose every file was confirmed, and only the answer to its
// end of batch went missing (lrzsz on a tty loses it): nothing is missing.
bool OnlyTheEndWentUnanswered(const PortWatch &w, bool zmodem, size_t listed);
// Why port did not open on line (rvxOpen gave rc), in the system's words with
// what to do about it where ktx can tell.
std::string OpenFailure(int32_t port, const std::string &line, int32_t rc);

// loop: what a file sent arrives as (XMODEM alone: filled to a multiple of 128
// with 0x1A), and how the copy at path compares: "ok", or what differs.
std::string LoopExpected(const std::string &sent, bool single);
std::string LoopCompare(const std::string &expected, const std::string &path);
// loop: paces and damages the virtual line of tx and rx as the options ask.
void SetupLoopLine(const Options &o, int32_t tx, int32_t rx);

// Queues the protocol's cancel in place of whatever was still queued: three CAN
// bytes (ZMODEM: eight, and ten backspaces that erase them from a terminal; Kermit:
// an error packet). CancelPeer also lets them go out (up to 1 s), so the peer
// stops too; many lines queue theirs and wait for all of them at once.
void QueueCancel(int32_t port, bool zmodem, bool kermit);
void CancelPeer(int32_t port, bool zmodem, bool kermit = false);

// ---------------------------------------------------------------------------
// Operating system (sys.cpp, sys_posix.cpp or sys_win32.cpp)
// ---------------------------------------------------------------------------

uint64_t NowMs();
// The local time of day as the library's log stamps its lines: "09:41:07.250".
std::string ClockTime();
// What may be missing when a device refuses this user: " (add yourself to the
// dialout group: ...)" for a device its group may use; "" when there is no such
// hint. (ports_posix.cpp, ports_win32.cpp)
std::string DeviceAccessHint(const std::string &path);
void Nap(uint32_t us);
bool IsTerminal(int fd);
int TerminalColumns(int fd);
// SIGINT, SIGTERM, SIGHUP set a flag the main loops read; SIGPIPE is ignored so a
// closed pipe shows as a write error on the line instead of killing the tool.
void InstallStopHandlers();
// Asks the system to end this process's short sleeps on time: a wait on the line
// that overslept by the system's default slack (50 us on Linux) would add that
// to every packet's turnaround. Nothing to do on Windows.
void TightenSleeps();
int StopSignal();  // 0, or the signal that asked the tool to stop
// The longest a loop sleeps on its lines before it looks at StopSignal again,
// at most ms. A POSIX signal ends the sleep at once (ms as given); Windows
// runs the console's Ctrl-C handler on a thread of its own, which cannot end
// the main thread's wait, so there a sleep is cut to 100 ms.
int32_t StopCheckMs(int32_t ms);
bool MakeTempDir(std::string *path);
void RemoveFiles(const std::string &dir, const std::vector<std::string> &names);
std::vector<std::string> ListFiles(const std::string &dir);  // the names in it, without . and ..
bool RemoveDir(const std::string &dir);
bool IsDirectory(const std::string &path);
// Makes the directory; true when it is there afterwards.
bool MakeDirectory(const std::string &path);
// Milliseconds since 1970 by the system's clock, for the times of a report.
int64_t WallMs();
// Lets standard error take the terminal's control sequences (cursor moves,
// erasing a line); false where it cannot.
bool TerminalControls();
int TerminalRows(int fd);
// Why path cannot be sent, in the system's words ("No such file or directory",
// "Is a directory", "Permission denied"), or "" when it is a file that opens.
std::string UnsendableReason(const std::string &path);
// Renames from to to, replacing a file there; false when it cannot.
bool RenameOver(const std::string &from, const std::string &to);
int ProcessId();
// A guard of the line against this process being killed (minicom ends its
// transfer program with SIGKILL, which no handler sees): a child process that
// waits, and calls onKilled(arg) with this process's memory as it was at the
// call when this process dies without GuardRelease. The child ignores the stop
// signals (the tool's own handlers see those) and holds every descriptor it
// inherits, the line's too. False where there is no such guard (Windows).
bool GuardStart(void (*onKilled)(void *), void *arg);
void GuardRelease();  // the process ends by itself: the guard leaves quietly
int64_t FileSizeOf(const std::string &path);  // -1 when it cannot be read
bool ReadWholeFile(const std::string &path, std::string *bytes);
std::string BaseName(const std::string &path);
std::string DirName(const std::string &path);  // "" for a bare name
std::string JoinPath(const std::string &dir, const std::string &name);
bool IsAbsolute(const std::string &path);

}  // namespace ktx
