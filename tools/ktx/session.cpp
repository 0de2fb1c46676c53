// send and recv: one port, one line, one transfer.
//
//   check the files -> open the line (rvxOpen) -> start the guard -> serve
//   port 0 (ktAcquire) -> directory -> arm -> step until idle, waiting on the
//   line between steps that did not move -> report, settle the XMODEM file
//   -> ktRelease -> release the guard -> rvxClose (which restores the line)
#include <cstdio>
#include <string>

#include "ktv32.h"
#include "ktx.h"
#include "rvx32.h"

namespace ktx {

namespace {

constexpr int32_t kPort = 0;
// The longest sleep between steps, when the library has no timer due sooner and
// no --timeout runs out sooner. A signal ends a sleep at once.
constexpr int32_t kLongestSleepMs = 60000;
constexpr int32_t kRecvDefaultTimeoutS = 60;
constexpr size_t kNameListLimit = 1023;   // the library keeps at most this much of a list
constexpr size_t kPathLimit = 255;        // nor builds a longer path
constexpr size_t kRxNameLimit = 64;       // nor keeps a longer name to receive into
constexpr size_t kDirectoryLimit = 126;

// Why the line did not open, in the system's words, with what to do about it
// where ktx can tell: "Permission denied (add yourself to the dialout group:
// ...)", "No such file or directory; ktx ports lists the lines", "busy: held by
// PID 4242 (picocom)". The serial component's own code follows at -v.
}  // namespace

std::string OpenFailure(int32_t port, const std::string &line, int32_t rc) {
    RvxOpenFailure f{};
    std::string code = std::string(ResultText(rc)) + " (" + std::to_string(rc) + ")";
    if (rvxOpenError(port, &f) != 0 || f.result != rc || f.text[0] == '\0') return code;
    std::string why = Printable(f.text);
    switch (f.reason) {
    case RVX_WHY_PERMISSION: why += DeviceAccessHint(line); break;
    case RVX_WHY_NO_DEVICE:
    case RVX_WHY_OTHER_SYSTEM: why += "; ktx ports lists the lines"; break;
    case RVX_WHY_BUSY: why += "; quit that program, or run ktx from its transfer menu with -l -"; break;
    default: break;
    }
    if (g_Verbose > 0) why += " [" + code + ", system error " + std::to_string(f.error) + "]";
    return why;
}

namespace {

// The line of a failure, appended to the --log file too: the library's log
// is closed first, so that its handle writes nothing over it.
void LogFailure(const Options &o, const std::string &line) {
    if (o.LogFile.empty()) return;
    ktSetString(kPort, StrLogFile, nullptr);
    FILE *f = std::fopen(o.LogFile.c_str(), "ab");
    if (!f) return;
    std::fprintf(f, "%s ktx: %s\r\n", ClockTime().c_str(), line.c_str());
    std::fclose(f);
}

int OpenLine(const Options &o) {
    int32_t rc = rvxOpen(kPort, o.Line.c_str(), o.Baud);
    if (rc == 0) return 0;
    std::string line = "cannot open " + o.Line + ": " + OpenFailure(kPort, o.Line, rc);
    Complain(line);
    LogFailure(o, line);
    return rc;
}

struct Transfer {
    const Options *Opt = nullptr;
    bool Sending = false;
    bool Zmodem = false;
    bool Kermit = false;
    std::string DirText, Names, Dir;
    size_t Listed = 0;  // send: the files named
    SingleTarget Single;
    PortWatch Watch;
};

// What a receive that did not end well left of the file it ended in (f, with
// its bytes kept in Done; null when it was in none), as a clause of the failure
// line, or "".
std::string LeftBehind(Transfer &t, const FileRecord *f) {
    if (t.Sending) return "";
    if (t.Single.Active) return t.Single.Settled ? "" : SettleUnfinished(t.Single);
    if (!f) return "";
    const int64_t onDisk = FileSizeOf(f->Path);
    if (onDisk < 0) return "";
    std::string line = KeptLine(*f);
    if (t.Zmodem && onDisk > 0) line += ResumeHint();
    return line;
}

// Ends what the signal interrupted: the library's transfer, the peer's (CAN), and
// says what is left on disk.
int Interrupted(Transfer &t, int sig) {
    PortWatch &w = t.Watch;
    // The abort closes the file, and only then is all of it on disk: a ZMODEM
    // receiver gathers data for one write of many subpackets.
    ktAbort(w.Port);
    FileRecord current = w.Current;
    current.Done = w.InFile ? WatchDone(w) : 0;
    CancelPeer(w.Port, w.Zmodem, w.Kermit);
    ProgressClear();
    std::string what = sig == 2 ? "interrupted" : "stopped by signal " + std::to_string(sig);
    const std::string left = LeftBehind(t, w.InFile ? &current : nullptr);
    if (!left.empty())
        what += "; " + left;
    else if (w.Sending && w.InFile)
        what += " while sending " + Printable(w.Current.Name);
    Complain(what);
    return 128 + sig;
}

// Steps the port until the transfer ends. timeoutMs > 0 bounds the wait for the
// peer to begin; once it has, the library's own deadlines take over.
int Drive(Transfer &t, int32_t timeoutMs) {
    PortWatch &w = t.Watch;
    const uint64_t armed = NowMs();
    uint64_t lastProgress = 0;
    bool hinted = false;
    for (;;) {
        if (int sig = StopSignal()) return Interrupted(t, sig);
        bool moved = WatchStep(w);
        if (w.ZmodemAsked && !hinted) {
            hinted = true;
            Complain("the receiver asks for ZMODEM (it sent ZRINIT): ktx send -P zmodem speaks it; waiting on "
                     "in case it falls back");
        }
        if (w.Idle) break;
        if (!w.PeerStarted && timeoutMs > 0 && NowMs() - armed >= static_cast<uint64_t>(timeoutMs)) {
            ktAbort(w.Port);
            CancelPeer(w.Port, w.Zmodem, w.Kermit);
            std::string line = "transfer failed: nothing started within " + std::to_string(timeoutMs / 1000) +
                               " s (--timeout)";
            const std::string left = LeftBehind(t, nullptr);
            if (!left.empty()) line += "; " + left;
            Complain(line);
            return kExitFailed;
        }
        // The progress shown needs the size on disk, a system call: a few times a
        // second is enough, not after every step.
        if (ProgressShown() && w.InFile && w.Current.Started && NowMs() - lastProgress >= kProgressEveryMs) {
            lastProgress = NowMs();
            w.Current.Done = WatchDone(w);
            ProgressUpdate(w.Current, !w.Sending, false);
        }
        // Nothing moved: sleep on the line until a byte comes or the library's
        // next timer is due, so that waiting for the peer costs no processor.
        // During a hold (9999) that is the hold's end.
        if (!moved || w.Held) {
            int32_t cap = kLongestSleepMs;
            if (!w.PeerStarted && timeoutMs > 0) {
                const uint64_t left = static_cast<uint64_t>(timeoutMs) - (NowMs() - armed);
                if (left < static_cast<uint64_t>(cap)) cap = static_cast<int32_t>(left) + 1;
            }
            rvxWait(w.Port, StopCheckMs(WakeIn(w.Port, cap)));
        }
    }
    ProgressClear();
    if (w.Result == 0) return kExitOk;
    if (OnlyTheEndWentUnanswered(w, t.Zmodem, t.Listed)) {
        Note("note: every file was confirmed, but the receiver did not answer the end of the batch");
        return kExitOk;
    }
    std::string line = "transfer failed: " + DescribeFailure(w.Result, w.ResultState);
    // The file the transfer ended in, if it ended in one.
    const FileRecord *f = w.Files.empty() ? nullptr : &w.Files.back();
    const bool inFile = f && f->AtEnd && f->Event != KT_FILE_DONE && f->Event != KT_FILE_SKIPPED;
    const std::string left = LeftBehind(t, inFile ? f : nullptr);
    if (!left.empty()) {
        line += "; " + left;
    } else if (inFile && w.Sending) {
        line += ", file " + Printable(f->Name);
    } else if (w.Result == KT_CANNOT_OPEN_FILE) {
        char buf[1100];
        int32_t n = ktGetFileName(w.Port, buf, sizeof buf);
        if (n > 0 && n < static_cast<int32_t>(sizeof buf)) line += ", file " + Printable(JoinPath(w.Dir, buf));
    }
    line += PrefixingHint(*t.Opt, w.Sending, w.Result);
    Complain(line);
    return kExitFailed;
}

// A sender's files that the receiver skipped were not sent: named, and the
// status is a failure.
int ReportSkipped(const Transfer &t) {
    std::string names;
    int64_t count = 0;
    for (const FileRecord &f : t.Watch.Files) {
        if (f.Event != KT_FILE_SKIPPED) continue;
        names += (count++ ? ", " : "") + Printable(f.Name) + " (" + FileReasonText(f.Reason) + ")";
    }
    if (count == 0) return kExitOk;
    Complain(CountOf(count, "file", "files") + " of " + std::to_string(t.Listed) + " not sent: " + names);
    return kExitFailed;
}

// What the guard knows when this process is killed: its memory as it was when
// the line had just been opened, before the transfer began.
Transfer g_Guarded;

// The guard's work once the tool has been killed (minicom does that with
// SIGKILL): the peer is told to stop, the XMODEM file settled, the line's
// settings restored, as Ctrl-C would have done.
void OnKilled(void *) {
    CancelPeer(kPort, g_Guarded.Zmodem, g_Guarded.Kermit);
    std::string line = "killed: the transfer was cancelled on the line";
    if (g_Guarded.Single.Active && FileSizeOf(g_Guarded.Single.Temp) >= 0)
        line += "; " + SettleUnfinished(g_Guarded.Single);
    rvxClose(kPort);
    Complain(line);
}

// Arms the served port, drives the transfer and settles what it leaves.
int TransferOnPort(Transfer &t) {
    const Options &o = *t.Opt;
    DrainMessages(kPort);
    if (!t.DirText.empty()) ktSetString(kPort, StrDirectory, t.DirText.c_str());
    const Protocol &p = *o.Proto;
    PortWatch &w = t.Watch;
    if (t.Sending) {
        ktStartTx(kPort, t.Names.c_str(), p.OneK, p.Batch);
        WatchBegin(w, kPort, true, p.Batch != 0, t.Dir, "", true);
    } else {
        ktStartRx(kPort, p.Batch ? "" : t.Names.c_str(), p.Start, p.Batch);
        WatchBegin(w, kPort, false, p.Batch != 0, t.Dir, t.Single.Active ? BaseName(t.Single.Target) : "", true);
        // Shown by its own name, followed on disk where the library writes it.
        if (t.Single.Active) w.Current.Path = t.Single.Temp;
    }
    w.Overwrite = o.Overwrite;
    int32_t timeoutMs = 0;
    if (o.Timeout > 0)
        timeoutMs = o.Timeout * 1000;
    else if (o.Timeout < 0 && !t.Sending)
        timeoutMs = kRecvDefaultTimeoutS * 1000;  // the sender has the library's start timeout

    int status = Drive(t, timeoutMs);
    if (status == kExitOk && t.Single.Active && !t.Single.Settled) {
        t.Single.Settled = true;
        if (!RenameOver(t.Single.Temp, t.Single.Target)) {
            Complain("cannot rename " + Printable(t.Single.Temp) + " to " + Printable(t.Single.Target) +
                     "; the file received is " + Printable(t.Single.Temp));
            status = kExitFailed;
        }
    }
    // The library's totals: a batch whose files were all skipped held files.
    const int32_t offered = ktGetParameter(kPort, ParFilesDone) + ktGetParameter(kPort, ParFilesSkipped) +
                            ktGetParameter(kPort, ParFilesIncomplete);
    if (status == kExitOk && offered == 0) Note(p.Batch ? "the batch held no files" : "no file");
    if (status == kExitOk && t.Sending) status = ReportSkipped(t);
    DrainMessages(kPort);
    return status;
}

// Common frame of send and recv around the arming call.
int RunOne(Transfer &t) {
    const Options &o = *t.Opt;
    InstallStopHandlers();
    TightenSleeps();
    ProgressInit(o.Quiet);
    if (!ApplyLibrarySettings(o)) return kExitUsage;
    if (OpenLine(o) != 0) return StopSignal() ? 128 + StopSignal() : kExitFailed;
    g_Guarded = t;
    GuardStart(OnKilled, nullptr);
    int status = kExitFailed;
    int32_t rc = ktAcquire(kPort, kPort);
    if (rc != 0) {
        Complain(std::string("cannot start the library: ") + ResultText(rc));
    } else {
        status = TransferOnPort(t);
        ktRelease();
    }
    GuardRelease();
    rvxClose(kPort);
    return status;
}
}  // namespace

// Settles the temporary file of a single file that did not arrive whole and
// says what is left: a part is kept under FILE unless that would replace an
// existing file; with nothing received, FILE is as it was.
std::string SettleUnfinished(SingleTarget &t) {
    t.Settled = true;
    const int64_t size = FileSizeOf(t.Temp);
    const std::string name = Printable(t.Target);
    if (size > 0 && !t.Existed) {
        if (RenameOver(t.Temp, t.Target)) return KeptFile(t.Target, size);
        return KeptFile(t.Temp, size);
    }
    std::remove(t.Temp.c_str());
    if (size > 0) return "the " + CountOf(size, "byte", "bytes") + " received were removed and " + name + " is as it was";
    return "nothing received; " + name + (t.Existed ? " is as it was" : " was not created");
}

// A YMODEM batch whose files the receiver all confirmed, ending without the
// answer to its end-of-batch packet: lrzsz's receivers on a tty lose the last
// byte they write before they exit, and that is the one. Nothing is missing.
bool OnlyTheEndWentUnanswered(const PortWatch &w, bool zmodem, size_t listed) {
    if (!w.Sending || !w.Batch || zmodem || w.Result != KT_TIMED_OUT || w.ResultState != KT_TX_AWAIT_ACK)
        return false;
    if (w.Files.empty() || w.Files.back().Event != KT_FILE_DONE) return false;
    return ktGetParameter(w.Port, ParFilesDone) == static_cast<int32_t>(listed);
}

std::string PrepareSingle(SingleTarget *single, const std::string &dir, const std::string &name) {
    single->Active = true;
    single->Target = JoinPath(dir, name);
    single->Existed = FileSizeOf(single->Target) >= 0;
    // The library takes names of up to 64 characters; the process id keeps
    // two receives into one directory apart.
    const std::string temp = (".ktx-" + std::to_string(ProcessId()) + "-" + name).substr(0, kRxNameLimit);
    single->Temp = JoinPath(dir, temp);
    return temp;
}

std::string Packet0Name(const std::string &path) {
    size_t start = 0;
    for (size_t i = 0; i < path.size(); i++)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':') start = i + 1;
    return path.substr(start, kRxNameLimit);
}

void WarnAboutBatchNames(const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
        std::string sent = Packet0Name(path);
        if (sent != BaseName(path))
            Note("note: " + BaseName(path) + " goes as '" + sent +
                 "' (names in packet 0 end at '/', '\\' or ':' and are cut to 64 characters)");
    }
}

std::string KeptFile(const std::string &path, int64_t bytes) {
    if (bytes == 0) return "empty file left: " + Printable(path);
    return "partial file kept: " + Printable(path) + " (" + CountOf(bytes, "byte", "bytes") + ")";
}

std::string KeptLine(const FileRecord &f) {
    std::string line = KeptFile(f.Path, f.Done);
    if (f.Reason != KT_WHY_NONE) line += ": " + std::string(FileReasonText(f.Reason));
    return line;
}

bool LibraryDirectory(const std::string &dir, std::string *out) {
    out->clear();
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.empty() || d == ".") return true;
    // The library adds its separator only to a text of two characters or more, so
    // a one-letter directory takes its slash along.
    if (d.size() == 1 && d != "/") d += "/";
    if (d.size() > kDirectoryLimit) return false;
    *out = d;
    return true;
}

bool ApplyLibrarySettings(const Options &o) {
    g_Verbose = o.Verbose;
    ktDebug(o.Verbose > 3 ? 3 : o.Verbose);
    if (o.TimeUnit > 0) ktSetParameter(kPort, ParTimeUnit, o.TimeUnit);
    if (o.StartTimeout >= 0) ktSetParameter(kPort, ParStartTimeout, o.StartTimeout);
    ktSetParameter(kPort, ParRetryLimit, o.Retries);
    ktSetParameter(kPort, ParFirstHold, o.HoldMs);
    // ktx sleeps on the line between steps; a yield after each would only cost.
    ktSetParameter(kPort, ParStepYield, 0);
    ktSetParameter(kPort, ParExisting, o.Overwrite ? KT_EXISTING_REPLACE : KT_EXISTING_KEEP);
    if (o.Resume) ktSetParameter(kPort, ParZResume, 1);
    if (o.Proto->Batch == KT_KERMIT) {
        if (o.Window >= 0) ktSetParameter(kPort, ParKWindow, o.Window);
        if (o.PacketLength > 0) ktSetParameter(kPort, ParKPacketLength, o.PacketLength);
        ktSetParameter(kPort, ParKStreaming, o.Streaming ? 1 : 0);
        ktSetParameter(kPort, ParKParity, o.Parity);
        if (o.Prefixing >= 0) ktSetParameter(kPort, ParKCtlPrefix, o.Prefixing);
    } else {
        if (o.Window >= 0) ktSetParameter(kPort, ParZWindow, o.Window);
        if (o.EscapeAll) ktSetParameter(kPort, ParZEscapeCtl, 1);
    }
    if (!o.LogFile.empty() && ktSetString(kPort, StrLogFile, o.LogFile.c_str()) <= 0) {
        Complain("cannot create the log file " + o.LogFile);
        return false;
    }
    return true;
}

int32_t WakeIn(int32_t port, int32_t capMs) {
    int32_t ms = ktGetParameter(port, ParNextWake);
    if (ms < 0) return 0;
    return ms < capMs ? ms : capMs;
}

// A Kermit peer takes no CAN: it is told by an error packet, with the type-1
// check every Kermit reads an error packet with, whatever was agreed.
void SendKermitError(int32_t port) {
    std::string p = std::string(1, static_cast<char>(32 + 3 + 9)) + " E" + "Cancelled";
    unsigned s = 0;
    for (unsigned char c : p) s += c;
    p = "\x01" + p + static_cast<char>(32 + ((s + ((s & 192) >> 6)) & 63)) + "\r";
    rvxPutBuffer(port, p.data(), static_cast<int32_t>(p.size()));
}

void QueueCancel(int32_t port, bool zmodem, bool kermit) {
    // What is still queued would only delay the CANs behind a packet nobody wants.
    rvxTxFlush(port);
    if (kermit) SendKermitError(port);
    for (int i = 0; !kermit && i < (zmodem ? 8 : 3); i++) rvxPutChar(port, 0x18);
    for (int i = 0; zmodem && i < 10; i++) rvxPutChar(port, 0x08);
}

void CancelPeer(int32_t port, bool zmodem, bool kermit) {
    QueueCancel(port, zmodem, kermit);
    const uint64_t until = NowMs() + 1000;
    while (rvxTxQue(port) > 0 && NowMs() < until) {
        rvxRxFlush(port);  // the peer may still be sending: don't let it wake us
        if (rvxWait(port, 10) < 0) break;
    }
}

bool CheckSendable(const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
        const std::string why = UnsendableReason(path);
        if (why.empty()) continue;
        Complain("cannot open " + Printable(path) + ": " + why);
        return false;
    }
    return true;
}

bool BuildSendList(const std::vector<std::string> &paths, bool batch, SendList *out, std::string *problem) {
    // One directory for all: give it to the library and list base names. Files
    // from several directories go as paths; packet 0 carries base names either way.
    *out = SendList();
    std::string common = paths.empty() ? "" : DirName(paths[0]);
    bool same = true;
    for (const std::string &path : paths) same = same && DirName(path) == common;
    std::vector<std::string> entries;
    if (same && LibraryDirectory(common, &out->DirText)) {
        out->Dir = common;
        for (const std::string &path : paths) entries.push_back(BaseName(path));
    } else {
        out->DirText.clear();
        entries = paths;
    }
    for (size_t i = 0; i < paths.size(); i++) {
        if (batch && entries[i].find(',') != std::string::npos) {
            *problem = "'" + paths[i] + "': a name with a comma cannot go in a batch (the library's list of names is comma-separated)";
            return false;
        }
        if (paths[i].size() > kPathLimit) {
            *problem = "'" + paths[i] + "': path longer than 255 characters";
            return false;
        }
        out->Names += (i ? "," : "") + entries[i];
    }
    if (out->Names.size() > kNameListLimit) {
        *problem = "too many or too long names for one batch (" + std::to_string(out->Names.size()) +
                   " characters; at most 1023)";
        return false;
    }
    return true;
}

int RunSend(const Options &o) {
    if (o.Line.empty()) return UsageError("send needs a line: -l DEVICE (or -l - for standard input and output)");
    if (o.Files.empty()) return UsageError("send needs a FILE");
    const Protocol &p = *o.Proto;
    if (!p.Batch && o.Files.size() > 1)
        return UsageError(std::string(p.Name) + " sends one file; use -P ymodem for several");

    std::vector<std::string> paths;
    for (const std::string &f : o.Files) {
        std::string path = o.Dir.empty() ? f : JoinPath(o.Dir, f);
        if (BaseName(path).empty()) return UsageError("'" + f + "' is not a file name");
        paths.push_back(path);
    }
    SendList list;
    std::string problem;
    if (!BuildSendList(paths, p.Batch != 0, &list, &problem)) return UsageError(problem);
    if (!CheckSendable(paths)) return kExitUsage;
    if (p.Batch) WarnAboutBatchNames(paths);
    Transfer t;
    t.Opt = &o;
    t.Sending = true;
    t.Zmodem = p.Batch == KT_ZMODEM;
    t.Kermit = p.Batch == KT_KERMIT;
    t.DirText = list.DirText;
    t.Names = list.Names;
    t.Dir = list.Dir;
    t.Listed = paths.size();
    return RunOne(t);
}

int RunRecv(const Options &o) {
    if (o.Line.empty()) return UsageError("recv needs a line: -l DEVICE (or -l - for standard input and output)");
    const Protocol &p = *o.Proto;
    if (o.Files.size() > 1) return UsageError("recv takes at most one FILE");
    if (p.Batch && !o.Files.empty())
        return UsageError(std::string(p.Name) + " names its files from the sender; give the directory with -d DIR");
    if (!p.Batch && o.Files.empty()) return UsageError(std::string(p.Name) + " receives one file: give its FILE name");
    if (!o.Dir.empty() && !IsDirectory(o.Dir)) return UsageError("'" + o.Dir + "' is not a directory");

    std::string dir = o.Dir, name;
    if (!p.Batch) {
        std::string path = o.Dir.empty() ? o.Files[0] : JoinPath(o.Dir, o.Files[0]);
        dir = DirName(path);
        name = BaseName(path);
        if (name.empty() || name == "." || name == "..") return UsageError("'" + o.Files[0] + "' is not a file name");
        if (name[0] == ' ' || name[0] == '*')
            return UsageError("'" + name + "': a name to receive into cannot begin with a blank or '*'");
        if (name.size() > kRxNameLimit) return UsageError("'" + name + "': name longer than 64 characters");
        if (!dir.empty() && !IsDirectory(dir)) return UsageError("'" + dir + "' is not a directory");
        // The name is ktx's own, so the library would replace the file: refused
        // here, before the line is opened, unless asked for.
        if (!o.Overwrite && FileSizeOf(path) >= 0)
            return UsageError("'" + Printable(path) + "' exists; --overwrite (-y) replaces it");
        if (IsDirectory(path)) return UsageError("'" + Printable(path) + "' is a directory");
    }
    std::string dirText;
    if (!LibraryDirectory(dir, &dirText)) return UsageError("'" + dir + "': directory longer than 126 characters");
    Transfer t;
    t.Opt = &o;
    t.Zmodem = p.Batch == KT_ZMODEM;
    t.Kermit = p.Batch == KT_KERMIT;
    t.DirText = dirText;
    t.Dir = dir;
    if (!p.Batch) {
        t.Names = PrepareSingle(&t.Single, dir, name);
    }
    return RunOne(t);
}

}  // namespace ktx
