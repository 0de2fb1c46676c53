// loop: a sender (port 0) and a receiver (port 1) in one process, joined by the
// serial component's virtual null-modem, optionally paced to a baud rate and
// given line faults. Every file is then compared with what arrived, and a table
// tells how long each took and how well it used the line.
//
// XMODEM modes move one file per transfer; YMODEM modes move all files in one batch.
#include <cstdio>
#include <string>
#include <vector>

#include "ktv32.h"
#include "ktx.h"
#include "rvx32.h"

namespace ktx {

namespace {

constexpr int32_t kTx = 0;
constexpr int32_t kRx = 1;
constexpr int32_t kDefaultTimeUnitMs = 1000;
constexpr int32_t kDefaultTimeoutS = 60;
constexpr size_t kRxNameLimit = 64;
// The longest an end's own close may take once its peer has ended well, in time
// units: a ZMODEM sender whose peer's answer to ZFIN was lost sends ZFIN 4 times,
// 2 units apart, before it ends on its own, well.
constexpr int32_t kLongestCloseUnits = 8;

struct SentFile {
    std::string Path;   // as given
    std::string Name;   // base name: what the receiver creates
    std::string Bytes;  // the content sent, for the comparison
};

struct Row {
    std::string Name;
    int64_t Size = 0;
    double Seconds = 0;
    bool Moved = false;   // the receiver saw the file's data through to EOT
    std::string Result;   // "ok" or what went wrong
};

struct LoopRun {
    const Options *Opt = nullptr;
    std::string OutDir;
    int32_t TimeUnit = kDefaultTimeUnitMs;
    bool KeepFiles = false;             // -d given: the copies stay
    std::vector<std::string> Failures;  // one line each, printed at the end
    int Signal = 0;
};

// Sleeps on whichever end has bytes coming to it, until the first of the two
// ends' next timers; with nothing on the wire either way only a timer can move
// them, so the sleep lasts until it.
void WaitOnLink() {
    int32_t wake = WakeIn(kTx, 1000);
    wake = WakeIn(kRx, wake);
    int32_t toRx = rvxTxQue(kTx);  // a virtual line counts the bytes still on the wire
    int32_t toTx = rvxTxQue(kRx);
    if (toRx > 0 && toTx <= 0) {
        rvxWait(kRx, wake);
    } else if (toTx > 0 && toRx <= 0) {
        rvxWait(kTx, wake);
    } else if (toTx > 0 && toRx > 0) {
        rvxWait(kRx, wake < 1 ? wake : 1);
        rvxWait(kTx, wake < 1 ? wake : 1);
    } else {
        rvxWait(kRx, wake);
    }
}

// One transfer, both ends stepped in turn until both are idle. An end that is
// still busy a while after the other has finished is stopped: its peer is gone.
// After a failed end that while is short (it cancelled its peer); after one
// that ended well it covers the longest close an end has of its own, and a
// second more.
void DriveBoth(LoopRun &run, PortWatch &tx, PortWatch &rx) {
    const uint64_t armed = NowMs();
    uint64_t oneIdleSince = 0;
    uint64_t lastProgress = 0;
    int32_t timeoutS = run.Opt->Timeout < 0 ? kDefaultTimeoutS : run.Opt->Timeout;
    for (;;) {
        if (int sig = StopSignal()) {
            ktAbort(kTx);
            ktAbort(kRx);
            // Read once the abort has closed the file: a ZMODEM receiver
            // gathers data in memory for one write of many subpackets.
            int64_t done = rx.InFile ? WatchDone(rx) : 0;
            CancelPeer(kTx, tx.Zmodem, tx.Kermit);
            CancelPeer(kRx, rx.Zmodem, rx.Kermit);
            std::string what = sig == 2 ? "interrupted" : "stopped by signal " + std::to_string(sig);
            if (run.KeepFiles && rx.InFile && FileSizeOf(rx.Current.Path) >= 0)
                what += "; " + KeptFile(rx.Current.Path, done);
            run.Failures.push_back(what);
            run.Signal = sig;
            return;
        }
        bool moved = false;
        if (!tx.Idle) moved = WatchStep(tx) || moved;
        if (!rx.Idle) moved = WatchStep(rx) || moved;
        if (tx.Idle && rx.Idle) break;

        const uint64_t now = NowMs();
        if (tx.Idle || rx.Idle) {
            if (!oneIdleSince) oneIdleSince = now;
            const PortWatch &done = tx.Idle ? tx : rx;
            PortWatch &busy = tx.Idle ? rx : tx;
            const uint64_t unit = static_cast<uint64_t>(run.TimeUnit);
            const uint64_t grace = done.Result == 0 ? kLongestCloseUnits * unit + 1000 : 2 * unit + 500;
            if (now - oneIdleSince > grace) {
                ktAbort(busy.Port);
                WatchStep(busy);  // records the end and any file it had open
                run.Failures.push_back(std::string(busy.Sending ? "sender" : "receiver") +
                                       " did not finish " + FormatSeconds(static_cast<double>(grace) / 1000.0) +
                                       " after the " + (busy.Sending ? "receiver" : "sender") + " ended");
                break;
            }
        }
        if (!(tx.PeerStarted && rx.PeerStarted) && timeoutS > 0 &&
            now - armed >= static_cast<uint64_t>(timeoutS) * 1000u) {
            ktAbort(kTx);
            ktAbort(kRx);
            WatchStep(tx);
            WatchStep(rx);
            run.Failures.push_back("nothing started within " + std::to_string(timeoutS) + " s (--timeout)");
            break;
        }
        // The size on disk is a system call: a few times a second is enough.
        if (ProgressShown() && rx.InFile && rx.Current.Started && now - lastProgress >= kProgressEveryMs) {
            lastProgress = now;
            rx.Current.Done = WatchDone(rx);
            ProgressUpdate(rx.Current, true, false);
        }
        if (!moved) WaitOnLink();
    }
    ProgressClear();
    if (tx.Result != 0 && tx.Result != KT_ABORTED)
        run.Failures.push_back("sender failed: " + DescribeFailure(tx.Result, tx.ResultState));
    if (rx.Result != 0 && rx.Result != KT_ABORTED)
        run.Failures.push_back("receiver failed: " + DescribeFailure(rx.Result, rx.ResultState));
}

void PrintTable(const Options &o, const std::vector<Row> &rows, double totalSeconds, int32_t naks) {
    const Protocol &p = *o.Proto;
    std::string line = o.Baud > 0 ? std::to_string(o.Baud) + " baud (simulated)" : std::string("unpaced");
    std::printf("ktx loop: %s, %zu file%s, %s", p.Name, rows.size(), rows.size() == 1 ? "" : "s", line.c_str());
    if (o.NoisePpm || o.DropPpm || o.InsertPpm)
        std::printf(", faults per million: %d corrupt, %d dropped, %d inserted (seed %d)", o.NoisePpm, o.DropPpm,
                    o.InsertPpm, o.Seed);
    std::printf("\n");
    std::printf("  %-24s %10s %9s %12s %11s  %s\n", "file", "bytes", "time", "throughput", "efficiency", "result");
    int64_t total = 0, delivered = 0;  // delivered: the bytes of the files that arrived whole
    int ok = 0;
    const double lineRate = o.Baud > 0 ? o.Baud / 10.0 : 0.0;  // bytes per second: 8 data bits, start, stop
    for (const Row &r : rows) {
        total += r.Size;
        if (r.Result == "ok") {
            ok++;
            delivered += r.Size;
        }
        std::string name = r.Name.size() > 24 ? r.Name.substr(0, 21) + "..." : r.Name;
        double rate = r.Seconds > 0 ? static_cast<double>(r.Size) / r.Seconds : 0;
        char eff[16] = "-";
        if (lineRate > 0 && r.Moved && rate > 0) std::snprintf(eff, sizeof eff, "%.1f%%", 100.0 * rate / lineRate);
        std::printf("  %-24s %10lld %9s %12s %11s  %s\n", name.c_str(), static_cast<long long>(r.Size),
                    r.Moved ? FormatSeconds(r.Seconds).c_str() : "-",
                    r.Moved && rate > 0 ? FormatRate(rate).c_str() : "-", eff, r.Result.c_str());
    }
    double rate = totalSeconds > 0 ? static_cast<double>(delivered) / totalSeconds : 0;
    char eff[16] = "-";
    if (lineRate > 0 && rate > 0) std::snprintf(eff, sizeof eff, "%.1f%%", 100.0 * rate / lineRate);
    std::string verdict = std::to_string(ok) + " of " + std::to_string(rows.size()) + " ok";
    if (naks > 0) verdict += ", " + std::to_string(naks) + " NAK" + (naks == 1 ? "" : "s");
    std::printf("  %-24s %10lld %9s %12s %11s  %s\n", "total", static_cast<long long>(total),
                FormatSeconds(totalSeconds).c_str(), rate > 0 ? FormatRate(rate).c_str() : "-", eff, verdict.c_str());
    std::fflush(stdout);
}

}  // namespace

// A file sent alone by XMODEM arrives whole-packet: its bytes, then the fill byte
// 0x1A up to a multiple of 128 (one packet of fill for an empty file).
std::string LoopExpected(const std::string &sent, bool single) {
    if (!single) return sent;
    size_t packets = sent.empty() ? 1 : (sent.size() + 127) / 128;
    std::string e = sent;
    e.append(packets * 128 - sent.size(), '\x1a');
    return e;
}

std::string LoopCompare(const std::string &expected, const std::string &path) {
    std::string got;
    if (!ReadWholeFile(path, &got)) return "missing";
    size_t n = expected.size() < got.size() ? expected.size() : got.size();
    for (size_t i = 0; i < n; i++)
        if (expected[i] != got[i]) return "differs at byte " + std::to_string(i);
    if (got.size() != expected.size())
        return CountOf(static_cast<int64_t>(got.size()), "byte", "bytes") + ", expected " +
               std::to_string(expected.size());
    return "ok";
}

void SetupLoopLine(const Options &o, int32_t tx, int32_t rx) {
    const int32_t ports[2] = {tx, rx};
    for (int i = 0; i < 2; i++) {
        int32_t p = ports[i];
        rvxSetLine(p, RVX_LINE_BAUD, o.Baud);  // 0: unpaced
        if (o.LatencyMs) rvxSetLine(p, RVX_SIM_LATENCY_MS, o.LatencyMs);
        if (o.NoisePpm) rvxSetLine(p, RVX_SIM_CORRUPT_PPM, o.NoisePpm);
        if (o.DropPpm) rvxSetLine(p, RVX_SIM_DROP_PPM, o.DropPpm);
        if (o.InsertPpm) rvxSetLine(p, RVX_SIM_INSERT_PPM, o.InsertPpm);
        // Two ends, two streams of faults: the same seed would corrupt both
        // directions in step.
        rvxSetLine(p, RVX_SIM_SEED, o.Seed + i);
    }
}

int RunLoop(const Options &o) {
    if (!o.Line.empty()) return UsageError("loop makes its own line; -l is for send and recv");
    if (o.Files.empty()) return UsageError("loop needs at least one FILE");
    const Protocol &p = *o.Proto;
    const bool single = !p.Batch;

    std::vector<SentFile> files;
    std::vector<std::string> paths;
    for (const std::string &f : o.Files) {
        SentFile s;
        s.Path = f;
        s.Name = p.Batch ? Packet0Name(f) : BaseName(f);
        if (s.Name.empty() || s.Name == "." || s.Name == "..") return UsageError("'" + f + "' is not a file name");
        if (single && s.Name.size() > kRxNameLimit) return UsageError("'" + s.Name + "': name longer than 64 characters");
        if (single && (s.Name[0] == ' ' || s.Name[0] == '*'))
            return UsageError("'" + s.Name + "': a name to receive into cannot begin with a blank or '*'");
        for (const SentFile &e : files)
            if (e.Name == s.Name) return UsageError("two files named '" + s.Name + "': the copies would collide");
        files.push_back(s);
        paths.push_back(f);
    }
    // XMODEM: one list per file; YMODEM: one list for the batch.
    std::vector<SendList> lists;
    std::string problem;
    if (single) {
        for (const std::string &path : paths) {
            SendList l;
            if (!BuildSendList({path}, false, &l, &problem)) return UsageError(problem);
            lists.push_back(l);
        }
    } else {
        SendList l;
        if (!BuildSendList(paths, true, &l, &problem)) return UsageError(problem);
        lists.push_back(l);
        WarnAboutBatchNames(paths);
    }
    if (!o.Dir.empty() && !IsDirectory(o.Dir)) return UsageError("'" + o.Dir + "' is not a directory");
    // The copies go under names loop knows: one that would meet a file in -d
    // is refused before anything moves, as recv refuses an XMODEM FILE.
    for (const SentFile &s : files)
        if (!o.Dir.empty() && !o.Overwrite && FileSizeOf(JoinPath(o.Dir, s.Name)) >= 0)
            return UsageError("'" + JoinPath(o.Dir, s.Name) + "' exists; --overwrite (-y) replaces it");
    if (!CheckSendable(paths)) return kExitUsage;
    for (SentFile &s : files) {
        if (!ReadWholeFile(s.Path, &s.Bytes) || FileSizeOf(s.Path) < 0) {
            Complain("cannot read " + s.Path);
            return kExitFailed;
        }
    }

    LoopRun run;
    run.Opt = &o;
    run.TimeUnit = o.TimeUnit > 0 ? o.TimeUnit : kDefaultTimeUnitMs;
    bool tempDir = o.Dir.empty();
    run.KeepFiles = !tempDir;
    if (tempDir) {
        if (!MakeTempDir(&run.OutDir)) {
            Complain("cannot make a temporary directory");
            return kExitFailed;
        }
    } else {
        run.OutDir = o.Dir;
    }
    std::string rxDirText;
    if (!LibraryDirectory(run.OutDir, &rxDirText)) {
        if (tempDir) RemoveDir(run.OutDir);
        return UsageError("'" + run.OutDir + "': directory longer than 126 characters");
    }

    InstallStopHandlers();
    TightenSleeps();
    ProgressInit(o.Quiet);
    if (!ApplyLibrarySettings(o)) {
        if (tempDir) RemoveDir(run.OutDir);
        return kExitUsage;
    }
    int32_t rc = rvxLink(kTx, kRx);
    if (rc != 0) {
        Complain(std::string("cannot make the virtual line: ") + ResultText(rc) + " (" + std::to_string(rc) + ")");
        if (tempDir) RemoveDir(run.OutDir);
        return kExitFailed;
    }
    SetupLoopLine(o, kTx, kRx);
    ktAcquire(kTx, kRx);
    DrainMessages(kTx);
    DrainMessages(kRx);
    if (!rxDirText.empty()) ktSetString(kRx, StrDirectory, rxDirText.c_str());
    // The padding the comparison expects, whatever an earlier caller set.
    ktSetParameter(kTx, ParPadChar, 0x1a);

    std::vector<Row> rows;
    const int32_t naksBefore = ktGetParameter(kRx, ParNakCount);
    const uint64_t begun = NowMs();
    for (size_t t = 0; t < lists.size() && run.Signal == 0; t++) {
        PortWatch tx, rx;
        const SendList &l = lists[t];
        ktSetString(kTx, StrDirectory, l.DirText.c_str());
        if (single) {
            ktStartRx(kRx, files[t].Name.c_str(), p.Start, 0);
            WatchBegin(rx, kRx, false, false, run.OutDir, files[t].Name, false);
            rx.Current.Size = static_cast<int64_t>(files[t].Bytes.size());  // for the progress shown
        } else {
            ktStartRx(kRx, "", p.Start, 1);
            WatchBegin(rx, kRx, false, true, run.OutDir, "", false);
        }
        ktStartTx(kTx, l.Names.c_str(), p.OneK, p.Batch);
        WatchBegin(tx, kTx, true, p.Batch != 0, l.Dir, "", false);
        DriveBoth(run, tx, rx);

        size_t first = single ? t : 0, last = single ? t + 1 : files.size();
        for (size_t i = first; i < last; i++) {
            Row r;
            r.Name = files[i].Name;
            r.Size = static_cast<int64_t>(files[i].Bytes.size());
            const FileRecord *seen = nullptr;
            for (const FileRecord &f : rx.Files)
                if (BaseName(f.Name) == files[i].Name) seen = &f;
            if (seen) {
                r.Moved = seen->Event == KT_FILE_DONE;
                r.Seconds = static_cast<double>(seen->EndMs - seen->StartMs) / 1000.0;
            }
            r.Result = LoopCompare(LoopExpected(files[i].Bytes, single), JoinPath(run.OutDir, files[i].Name));
            if (seen && (seen->Event == KT_FILE_SKIPPED || seen->Event == KT_FILE_INCOMPLETE))
                r.Result = std::string(seen->Event == KT_FILE_SKIPPED ? "skipped" : "incomplete") +
                           (seen->Reason ? std::string(": ") + FileReasonText(seen->Reason) : "");
            else if (r.Result == "ok" && !r.Moved)
                r.Result = "not finished";
            rows.push_back(r);
        }
    }
    const double totalSeconds = static_cast<double>(NowMs() - begun) / 1000.0;
    const int32_t naks = ktGetParameter(kRx, ParNakCount) - naksBefore;
    DrainMessages(kTx);
    DrainMessages(kRx);
    ktRelease();
    rvxClose(kTx);
    rvxClose(kRx);

    if (!o.Quiet) PrintTable(o, rows, totalSeconds, naks);
    bool bad = !run.Failures.empty();
    for (const Row &r : rows) bad = bad || r.Result != "ok";
    for (const std::string &f : run.Failures) Complain(f);
    for (const Row &r : rows)
        if (r.Result != "ok") Complain(r.Name + ": " + r.Result);

    if (tempDir) {
        // Everything in it is ours, also a file the receiver named otherwise.
        RemoveFiles(run.OutDir, ListFiles(run.OutDir));
        RemoveDir(run.OutDir);
    }
    if (run.Signal) return 128 + run.Signal;
    return bad ? kExitFailed : kExitOk;
}

}  // namespace ktx
