// send and recv: one port, one line, one transfer.
//
//   open the line (rvxOpen) -> serve port 0 (ktAcquire) -> directory -> arm
//   -> step until idle, waiting on the line between steps that did not move
//   -> report -> ktRelease -> rvxClose (which restores the line's settings)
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
std::string OpenFailure(const std::string &line, int32_t rc) {
    RvxOpenFailure f{};
    std::string code = std::string(ResultText(rc)) + " (" + std::to_string(rc) + ")";
    if (rvxOpenError(kPort, &f) != 0 || f.result != rc || f.text[0] == '\0') return code;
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
    std::string line = "cannot open " + o.Line + ": " + OpenFailure(o.Line, rc);
    Complain(line);
    LogFailure(o, line);
    return rc;
}

// Ends what the signal interrupted: the library's transfer, the peer's (CAN), and
// says what is left on disk.
int Interrupted(PortWatch &w, int sig) {
    int64_t done = w.InFile ? WatchDone(w) : 0;
    ktAbort(w.Port);
    CancelPeer(w.Port, w.Zmodem);
    ProgressClear();
    std::string what = sig == 2 ? "interrupted" : "stopped by signal " + std::to_string(sig);
    if (!w.Sending && w.InFile && FileSizeOf(w.Current.Path) >= 0)
        what += "; " + KeptFile(w.Current.Path, done);
    else if (w.Sending && w.InFile)
        what += " while sending " + Printable(w.Current.Name);
    Complain(what);
    return 128 + sig;
}

// Steps the port until the transfer ends. timeoutMs > 0 bounds the wait for the
// peer to begin; once it has, the library's own deadlines take over.
int Drive(PortWatch &w, int32_t timeoutMs) {
    const uint64_t armed = NowMs();
    uint64_t lastProgress = 0;
    for (;;) {
        if (int sig = StopSignal()) return Interrupted(w, sig);
        bool moved = WatchStep(w);
        if (w.Idle) break;
        if (!w.PeerStarted && timeoutMs > 0 && NowMs() - armed >= static_cast<uint64_t>(timeoutMs)) {
            ktAbort(w.Port);
            CancelPeer(w.Port, w.Zmodem);
            std::string line = "transfer failed: nothing started within " + std::to_string(timeoutMs / 1000) +
                               " s (--timeout)";
            // A single-file receiver creates its file before it asks.
            if (!w.Sending && w.InFile && FileSizeOf(w.Current.Path) >= 0)
                line += "; " + KeptFile(w.Current.Path, FileSizeOf(w.Current.Path));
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
            rvxWait(w.Port, WakeIn(w.Port, cap));
        }
    }
    ProgressClear();
    if (w.Result == 0) return kExitOk;
    std::string line = "transfer failed: " + DescribeFailure(w.Result, w.ResultState);
    // The file the transfer ended in, if it ended in one.
    const FileRecord *f = w.Files.empty() ? nullptr : &w.Files.back();
    if (f && f->AtEnd && f->Event != KT_FILE_DONE && f->Event != KT_FILE_SKIPPED) {
        if (w.Sending)
            line += ", file " + Printable(f->Name);
        else if (FileSizeOf(f->Path) >= 0)
            line += "; " + KeptLine(*f);
    } else if (w.Result == KT_CANNOT_OPEN_FILE) {
        char buf[1100];
        int32_t n = ktGetFileName(w.Port, buf, sizeof buf);
        if (n > 0 && n < static_cast<int32_t>(sizeof buf)) line += ", file " + Printable(JoinPath(w.Dir, buf));
    }
    Complain(line);
    return kExitFailed;
}

// Common frame of send and recv around the arming call.
int RunOne(const Options &o, bool sending, const std::string &dirText, const std::string &names,
           const std::string &dirForPaths) {
    InstallStopHandlers();
    TightenSleeps();
    ProgressInit(o.Quiet);
    if (!ApplyLibrarySettings(o)) return kExitUsage;
    if (OpenLine(o) != 0) return StopSignal() ? 128 + StopSignal() : kExitFailed;
    int32_t rc = ktAcquire(kPort, kPort);
    if (rc != 0) {
        Complain(std::string("cannot start the library: ") + ResultText(rc));
        rvxClose(kPort);
        return kExitFailed;
    }
    DrainMessages(kPort);
    if (!dirText.empty()) ktSetString(kPort, StrDirectory, dirText.c_str());

    const Protocol &p = *o.Proto;
    PortWatch w;
    if (sending) {
        ktStartTx(kPort, names.c_str(), p.OneK, p.Batch);
        WatchBegin(w, kPort, true, p.Batch != 0, dirForPaths, "", true);
    } else {
        ktStartRx(kPort, p.Batch ? "" : names.c_str(), p.Start, p.Batch);
        WatchBegin(w, kPort, false, p.Batch != 0, dirForPaths, names, true);
    }
    int32_t timeoutMs = 0;
    if (o.Timeout > 0)
        timeoutMs = o.Timeout * 1000;
    else if (o.Timeout < 0 && !sending)
        timeoutMs = kRecvDefaultTimeoutS * 1000;  // the sender has the library's start timeout

    int status = Drive(w, timeoutMs);
    // The library's totals: a batch whose files were all skipped held files.
    const int32_t offered = ktGetParameter(kPort, ParFilesDone) + ktGetParameter(kPort, ParFilesSkipped) +
                            ktGetParameter(kPort, ParFilesIncomplete);
    if (status == kExitOk && offered == 0) Note(p.Batch ? "the batch held no files" : "no file");
    DrainMessages(kPort);
    ktRelease();
    rvxClose(kPort);
    return status;
}

}  // namespace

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

void CancelPeer(int32_t port, bool zmodem) {
    // What is still queued would only delay the CANs behind a packet nobody wants.
    rvxTxFlush(port);
    for (int i = 0; i < (zmodem ? 8 : 3); i++) rvxPutChar(port, 0x18);
    for (int i = 0; zmodem && i < 10; i++) rvxPutChar(port, 0x08);
    const uint64_t until = NowMs() + 1000;
    while (rvxTxQue(port) > 0 && NowMs() < until) {
        rvxRxFlush(port);  // the peer may still be sending: don't let it wake us
        if (rvxWait(port, 10) < 0) break;
    }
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
    if (p.Batch) WarnAboutBatchNames(paths);
    return RunOne(o, true, list.DirText, list.Names, list.Dir);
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
    }
    std::string dirText;
    if (!LibraryDirectory(dir, &dirText)) return UsageError("'" + dir + "': directory longer than 126 characters");
    return RunOne(o, false, dirText, name, dir);
}

}  // namespace ktx
