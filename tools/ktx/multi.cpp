// send and recv on many lines at once, from one thread: every line is a port of
// the library (0..255), armed together and stepped as its bytes and timers call
// for it.
//
//   name the lines (-l ..., --lines FILE) -> check the files -> open every line
//   (one that does not open fails alone) -> serve ports 0..N-1 -> arm each open
//   line -> step the ports that are ready or due, then sleep in one wait on all
//   of them until a byte comes or the earliest ParNextWake is due -> each line
//   that goes idle is settled and reported -> the report -> release, close
//
// What the user sees: on a terminal a table redrawn in place (one row a line and
// a total), elsewhere one plain line per event ("LINE: started", a file done,
// the line's end), with -q only the failures; --report FILE writes every line's
// outcome as JSON at the end, and on a stop by signal.
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "ktv32.h"
#include "ktx.h"
#include "rvx32.h"

#ifndef KTX_VERSION
#define KTX_VERSION "0"
#endif

namespace ktx {

namespace {

constexpr int32_t kMaxLines = 256;        // the library's ports
constexpr int32_t kLongestSleepMs = 60000;
constexpr int32_t kRecvDefaultTimeoutS = 60;
constexpr int kBurstSteps = 256;          // steps of one port in a row before the others
constexpr uint64_t kTableEveryMs = 200;   // the table's redraw on a terminal
constexpr uint64_t kCancelDrainMs = 1000; // how long the cancels may take to go out
constexpr size_t kRxNameLimit = 64;

// ---------------------------------------------------------------------------
// The one wait on every line
// ---------------------------------------------------------------------------

// The only sleep of the process while lines run: until a byte comes on any port
// of the list, a transmit queue drains, a line hangs up, or ms pass (the earliest
// timer of any line). The serial component writes out every queued byte
// meanwhile. A signal (Ctrl-C) ends it early.
using WaitEntry = RvxWaitPort;

void WaitOnPorts(std::vector<WaitEntry> &list, int32_t ms) {
    // A list the component refuses would otherwise never wake a line: step all.
    if (rvxWaitPorts(list.data(), static_cast<int32_t>(list.size()), ms) < 0)
        for (WaitEntry &e : list) e.ready = 1;
}

// ---------------------------------------------------------------------------
// A line and its transfer
// ---------------------------------------------------------------------------

struct LineRun {
    std::string Name;     // as given
    std::string Folder;   // recv: where its files go
    int32_t Port = 0;
    bool Open = false;
    bool Armed = false;
    bool Finished = false;
    bool Ok = false;
    bool Ready = true;    // the last wait said it has something new
    uint64_t DueAt = 0;   // NowMs() when its next timer is due
    uint64_t ArmedMs = 0, EndMs = 0;
    int64_t StartWall = 0, EndWall = 0;
    PortWatch Watch;      // its end: send's sender, recv's and loop's receiver
    // loop: the pair's sending end, on port TxPort (-1: none), stepped as the other.
    int32_t TxPort = -1;
    PortWatch TxWatch;
    bool TxReady = true;
    uint64_t TxDueAt = 0;
    uint64_t OneIdleSince = 0;  // loop: when the first of the two ends went idle
    SingleTarget Single;
    size_t Announced = 0; // files of Watch.Files already told
    bool Hinted = false;  // the ZMODEM hint given
    int32_t Code = 0;     // 0, a library code, or the serial component's for an open
    int32_t State = 0;    // the state it failed in; 0 none
    int32_t Retries = 0;
    std::string Short;    // the table's word for its end: "done", "failed: No startup"
    std::string Text;     // the result in words ("ok", or the whole failure)
};

struct MultiRun {
    const Options *Opt = nullptr;
    bool Sending = false;
    bool Loop = false;    // pairs of virtual lines, both ends here
    std::vector<std::pair<std::string, std::string>> Sent;  // loop: each file's name and bytes
    bool Zmodem = false;
    SendList List;        // send: the same files to every line
    size_t Listed = 0;
    int64_t ListedBytes = 0;
    std::string RxName;   // recv XMODEM: the FILE inside each folder
    std::vector<LineRun> Lines;
    int32_t TimeoutMs = 0;
    bool Table = false;   // redrawn in place on standard error
    bool Events = false;  // one line per event
    int TableRows = 0;    // rows drawn last time
    uint64_t LastTable = 0;
    int64_t StartWall = 0;
    uint64_t StartMs = 0;
    int Signal = 0;
};

std::string Trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) b--;
    return s.substr(a, b - a);
}

// The rows of a --lines file: one line name a row; blank rows and rows whose
// first character is '#' say nothing.
bool ReadLinesFile(const std::string &path, std::vector<std::string> *out, std::string *problem) {
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        *problem = "cannot read --lines file '" + path + "'";
        return false;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string row = Trim(text.substr(start, end - start));
        if (!row.empty() && row[0] != '#') out->push_back(row);
        start = end + 1;
    }
    return true;
}

void Event(const MultiRun &m, const LineRun &l, const std::string &what) {
    if (!m.Events) return;
    std::fprintf(stderr, "%s: %s\n", Printable(l.Name).c_str(), what.c_str());
    std::fflush(stderr);
}

// A failure is told in every mode: as an event line, after the table on a
// terminal (at the end), or alone with -q.
void EventFailure(const MultiRun &m, const LineRun &l) {
    if (m.Table) return;  // the table's row, then the line below it at the end
    std::fprintf(stderr, "%s: failed: %s\n", Printable(l.Name).c_str(), l.Text.c_str());
    std::fflush(stderr);
}

int64_t BytesOf(LineRun &l, bool readDisk) {
    int64_t n = 0;
    for (const FileRecord &f : l.Watch.Files) n += f.Done;
    if (l.Watch.InFile && l.Watch.Current.Started) n += readDisk ? WatchDone(l.Watch) : l.Watch.Current.Done;
    return n;
}

uint64_t FirstDataMs(const LineRun &l) {
    if (!l.Watch.Files.empty()) return l.Watch.Files.front().StartMs;
    if (l.Watch.InFile && l.Watch.Current.Started) return l.Watch.Current.StartMs;
    return 0;
}

void Fail(MultiRun &m, LineRun &l, int32_t code, int32_t state, const std::string &shortText, const std::string &text) {
    l.Finished = true;
    l.Ok = false;
    l.Code = code;
    l.State = state;
    l.Short = "failed: " + shortText;
    l.Text = text;
    l.EndMs = NowMs();
    l.EndWall = WallMs();
    EventFailure(m, l);
}

void Succeed(LineRun &l) {
    l.Finished = true;
    l.Ok = true;
    l.EndMs = NowMs();
    l.EndWall = WallMs();
    l.Short = "done";
    l.Text = "ok";
}

// Tells the files the line has finished since the last call.
void AnnounceFiles(const MultiRun &m, LineRun &l) {
    const PortWatch &w = l.Watch;
    for (; l.Announced < w.Files.size(); l.Announced++) {
        const FileRecord &f = w.Files[l.Announced];
        const std::string name = Printable(BaseName(f.Name));
        switch (f.Event) {
            case KT_FILE_DONE: Event(m, l, FileDoneLine(f, !m.Sending)); break;
            case KT_FILE_SKIPPED: Event(m, l, "skipped " + name + " (" + FileReasonText(f.Reason) + ")"); break;
            case KT_FILE_INCOMPLETE:
                if (!f.AtEnd || w.Result == 0) Event(m, l, "incomplete " + name + ": " + KeptLine(f));
                break;
            default: break;
        }
    }
}

// What a receive that did not end well left on disk, as a clause; "" for none.
std::string LeftBehind(MultiRun &m, LineRun &l, const FileRecord *f) {
    if (m.Sending) return "";
    if (l.Single.Active) return l.Single.Settled ? "" : SettleUnfinished(l.Single);
    if (!f || FileSizeOf(f->Path) < 0) return "";
    std::string line = KeptLine(*f);
    if (m.Zmodem && FileSizeOf(f->Path) > 0) line += ResumeHint();
    return line;
}

// The line's transfer went idle: its result, the XMODEM file settled.
void Settle(MultiRun &m, LineRun &l) {
    PortWatch &w = l.Watch;
    AnnounceFiles(m, l);
    l.Retries = ktGetParameter(l.Port, ParNakCount);
    const bool quietEnd = w.Result != 0 && OnlyTheEndWentUnanswered(w, m.Zmodem, m.Listed);
    if (w.Result != 0 && !quietEnd) {
        std::string text = DescribeFailure(w.Result, w.ResultState);
        const FileRecord *f = w.Files.empty() ? nullptr : &w.Files.back();
        const bool inFile = f && f->AtEnd && f->Event != KT_FILE_DONE && f->Event != KT_FILE_SKIPPED;
        const std::string left = LeftBehind(m, l, inFile ? f : nullptr);
        if (!left.empty())
            text += "; " + left;
        else if (inFile && m.Sending)
            text += ", file " + Printable(f->Name);
        text += PrefixingHint(*m.Opt, m.Sending, w.Result);
        Fail(m, l, w.Result, w.ResultState, FailureText(w.Result, w.ResultState), text);
        return;
    }
    if (l.Single.Active && !l.Single.Settled) {
        l.Single.Settled = true;
        if (!RenameOver(l.Single.Temp, l.Single.Target)) {
            Fail(m, l, KT_DISK_WRITE_ERROR, 0, "cannot rename",
                 "cannot rename " + Printable(l.Single.Temp) + " to " + Printable(l.Single.Target));
            return;
        }
    }
    if (m.Sending) {
        std::string names;
        int64_t count = 0;
        for (const FileRecord &f : w.Files) {
            if (f.Event != KT_FILE_SKIPPED) continue;
            names += (count++ ? ", " : "") + Printable(f.Name) + " (" + FileReasonText(f.Reason) + ")";
        }
        if (count > 0) {
            Fail(m, l, 0, 0, "skipped",
                 CountOf(count, "file", "files") + " of " + std::to_string(m.Listed) + " not sent: " + names);
            return;
        }
    }
    Succeed(l);
    int64_t files = 0;
    for (const FileRecord &f : w.Files) files += f.Event == KT_FILE_DONE;
    const double s = static_cast<double>(l.EndMs - l.ArmedMs) / 1000.0;
    Event(m, l, "done: " + CountOf(files, "file", "files") + ", " + CountOf(BytesOf(l, false), "byte", "bytes") +
                    " in " + FormatSeconds(s) + (quietEnd ? " (the receiver did not answer the end of the batch)" : ""));
}

// loop: both ends of the pair are idle; the copies are held against the files.
void SettlePair(MultiRun &m, LineRun &l) {
    const PortWatch &tx = l.TxWatch, &rx = l.Watch;
    l.Retries = ktGetParameter(l.Port, ParNakCount);
    const bool single = !m.Opt->Proto->Batch;
    std::string wrong;
    for (const auto &f : m.Sent) {
        std::string r = LoopCompare(LoopExpected(f.second, single), JoinPath(l.Folder, f.first));
        if (r != "ok") wrong += (wrong.empty() ? "" : ", ") + f.first + ": " + r;
    }
    if (tx.Result != 0 || rx.Result != 0) {
        const bool txFirst = tx.Result != 0 && (tx.Result != KT_ABORTED || rx.Result == 0);
        const PortWatch &bad = txFirst ? tx : rx;
        std::string text = std::string(txFirst ? "sender" : "receiver") + " failed: " +
                           (bad.Result == KT_ABORTED ? std::string("did not finish after its peer ended")
                                                     : DescribeFailure(bad.Result, bad.ResultState));
        if (!wrong.empty()) text += "; " + wrong;
        Fail(m, l, bad.Result, bad.ResultState, FailureText(bad.Result, bad.ResultState), text);
        return;
    }
    if (!wrong.empty()) {
        Fail(m, l, 0, 0, "copy differs", wrong);
        return;
    }
    Succeed(l);
}

// ---------------------------------------------------------------------------
// The table on a terminal
// ---------------------------------------------------------------------------

std::string Cut(const std::string &text, size_t width) {
    if (text.size() <= width) return text;
    return width > 3 ? text.substr(0, width - 3) + "..." : text.substr(0, width);
}

std::string StateOf(const MultiRun &m, const LineRun &l) {
    if (l.Finished) return l.Short;
    if (!l.Armed) return "opening";
    const PortWatch &w = l.Watch;
    if (w.InFile && !w.Current.Name.empty()) return Printable(BaseName(w.Current.Name));
    if (!w.PeerStarted) return m.Sending ? "waiting for the receiver" : "waiting for the sender";
    return "between files";
}

void DrawTable(MultiRun &m, bool final) {
    const uint64_t now = NowMs();
    size_t nameWidth = 4;
    for (const LineRun &l : m.Lines) nameWidth = l.Name.size() > nameWidth ? l.Name.size() : nameWidth;
    if (nameWidth > 24) nameWidth = 24;
    std::string out;
    // Back to the table's first row, and what was below it erased: the rows
    // shown may be fewer than last time.
    if (m.TableRows > 0) out += "\x1b[" + std::to_string(m.TableRows) + "A\r\x1b[J";
    // A table taller than the terminal could not be redrawn in place: then the
    // lines still running or failed are shown first, the done ones as room is
    // left, and a row counts the rest.
    const size_t n = m.Lines.size();
    const int screen = TerminalRows(2);
    const size_t room = screen > 6 ? static_cast<size_t>(screen - 4) : 2;
    std::vector<bool> shown(n, n <= room);
    size_t hidden = 0;
    if (n > room) {
        size_t k = 0;
        for (int pass = 0; pass < 2; pass++)
            for (size_t i = 0; i < n && k < room; i++) {
                const bool doneOk = m.Lines[i].Finished && m.Lines[i].Ok;
                if (!shown[i] && doneOk == (pass == 1)) {
                    shown[i] = true;
                    k++;
                }
            }
        hidden = n - k;
    }
    char row[512];
    std::snprintf(row, sizeof row, "\r\x1b[K%-*s  %-30s %12s %5s %12s %7s\n", static_cast<int>(nameWidth), "line",
                  "state", "bytes", "%", "rate", "retries");
    out += row;
    int64_t totalBytes = 0;
    int32_t totalRetries = 0;
    int done = 0, failed = 0;
    uint64_t firstData = 0;
    for (size_t i = 0; i < n; i++) {
        LineRun &l = m.Lines[i];
        const int64_t bytes = BytesOf(l, !l.Finished);
        if (!l.Finished && l.Armed) l.Retries = ktGetParameter(l.Port, ParNakCount);
        totalBytes += bytes;
        totalRetries += l.Retries;
        done += l.Finished && l.Ok;
        failed += l.Finished && !l.Ok;
        const uint64_t begun = FirstDataMs(l);
        if (begun && (!firstData || begun < firstData)) firstData = begun;
        if (!shown[i]) continue;
        const uint64_t until = l.Finished ? l.EndMs : now;
        std::string percent = "-";
        int64_t whole = m.Sending ? m.ListedBytes : (l.Watch.InFile ? l.Watch.Current.Size : -1);
        int64_t part = m.Sending ? bytes : (l.Watch.InFile ? WatchDone(l.Watch) : 0);
        if (l.Finished && l.Ok) percent = "100%";
        else if (whole > 0) percent = std::to_string(part * 100 / whole > 100 ? 100 : part * 100 / whole) + "%";
        std::string rate = "-";
        if (begun && until > begun && bytes > 0)
            rate = FormatRate(static_cast<double>(bytes) * 1000.0 / static_cast<double>(until - begun));
        std::snprintf(row, sizeof row, "\r\x1b[K%-*s  %-30s %12lld %5s %12s %7d\n", static_cast<int>(nameWidth),
                      Cut(Printable(l.Name), nameWidth).c_str(), Cut(StateOf(m, l), 30).c_str(),
                      static_cast<long long>(bytes), percent.c_str(), rate.c_str(), l.Retries);
        out += row;
    }
    if (hidden) {
        std::snprintf(row, sizeof row, "\r\x1b[K(%zu more lines not shown)\n", hidden);
        out += row;
    }
    std::string verdict = std::to_string(done) + " done";
    if (failed) verdict += ", " + std::to_string(failed) + " failed";
    const size_t running = m.Lines.size() - static_cast<size_t>(done + failed);
    if (running) verdict += ", " + std::to_string(running) + " running";
    std::string rate = "-";
    if (firstData && now > firstData && totalBytes > 0)
        rate = FormatRate(static_cast<double>(totalBytes) * 1000.0 / static_cast<double>(now - firstData));
    std::snprintf(row, sizeof row, "\r\x1b[K%-*s  %-30s %12lld %5s %12s %7d\n", static_cast<int>(nameWidth), "total",
                  verdict.c_str(), static_cast<long long>(totalBytes), "", rate.c_str(), totalRetries);
    out += row;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    m.TableRows = static_cast<int>(n - hidden + (hidden ? 1 : 0)) + 2;
    m.LastTable = now;
    (void)final;
}

// ---------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------

std::string Json(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// "2026-12-26T02:40:01.250Z"; null before the time was taken.
std::string JsonTime(int64_t ms) {
    if (ms <= 0) return "null";
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    const std::tm *u = std::gmtime(&t);
    if (!u) return "null";
    char text[96];
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", u->tm_year + 1900, u->tm_mon + 1,
                  u->tm_mday, u->tm_hour, u->tm_min, u->tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::string JsonSeconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s < 0 ? 0.0 : s);
    return text;
}

const char *FileResult(const FileRecord &f) {
    switch (f.Event) {
        case KT_FILE_DONE: return "done";
        case KT_FILE_SKIPPED: return "skipped";
        case KT_FILE_INCOMPLETE: return "incomplete";
        default: return "unconfirmed";
    }
}

bool WriteReport(MultiRun &m) {
    const Options &o = *m.Opt;
    if (o.Report.empty()) return true;
    const int64_t endWall = WallMs();
    std::string j = "{\n";
    j += "  \"tool\": \"ktx\",\n";
    j += "  \"version\": " + Json(KTX_VERSION) + ",\n";
    j += std::string("  \"command\": ") + (m.Loop ? "\"loop\"" : m.Sending ? "\"send\"" : "\"recv\"") + ",\n";
    j += "  \"protocol\": " + Json(o.Proto->Name) + ",\n";
    j += std::string("  \"interrupted\": ") + (m.Signal ? "true" : "false") + ",\n";
    j += "  \"started\": " + JsonTime(m.StartWall) + ",\n";
    j += "  \"ended\": " + JsonTime(endWall) + ",\n";
    j += "  \"lines\": [";
    int64_t totalBytes = 0, totalFiles = 0;
    int ok = 0;
    for (size_t i = 0; i < m.Lines.size(); i++) {
        LineRun &l = m.Lines[i];
        const int64_t bytes = BytesOf(l, false);
        totalBytes += bytes;
        ok += l.Ok;
        const int64_t end = l.EndWall > 0 ? l.EndWall : endWall;
        j += i ? ",\n    {\n" : "\n    {\n";
        j += "      \"name\": " + Json(l.Name) + ",\n";
        j += "      \"folder\": " + (m.Sending && !m.Loop ? std::string("null") : Json(l.Folder)) + ",\n";
        j += "      \"protocol\": " + Json(o.Proto->Name) + ",\n";
        j += std::string("      \"ok\": ") + (l.Ok ? "true" : "false") + ",\n";
        j += "      \"result\": " + std::to_string(l.Code) + ",\n";
        j += "      \"result_text\": " + Json(l.Text) + ",\n";
        j += "      \"state\": " + std::to_string(l.Ok ? 0 : l.State) + ",\n";
        j += "      \"state_text\": " + Json(l.Ok ? "" : StateText(l.State)) + ",\n";
        j += "      \"retries\": " + std::to_string(l.Retries) + ",\n";
        j += "      \"started\": " + JsonTime(l.StartWall) + ",\n";
        j += "      \"ended\": " + JsonTime(end) + ",\n";
        j += "      \"seconds\": " + JsonSeconds(l.StartWall > 0 ? static_cast<double>(end - l.StartWall) / 1000.0 : 0) + ",\n";
        j += "      \"bytes\": " + std::to_string(bytes) + ",\n";
        j += "      \"files\": [";
        for (size_t k = 0; k < l.Watch.Files.size(); k++) {
            const FileRecord &f = l.Watch.Files[k];
            totalFiles += f.Event == KT_FILE_DONE;
            j += k ? ",\n        {" : "\n        {";
            j += "\"name\": " + Json(f.Name) + ", ";
            j += "\"path\": " + Json(f.Path) + ", ";
            j += "\"bytes\": " + std::to_string(f.Done) + ", ";
            j += "\"seconds\": " + JsonSeconds(static_cast<double>(f.EndMs - f.StartMs) / 1000.0) + ", ";
            j += std::string("\"result\": \"") + FileResult(f) + "\"}";
        }
        j += l.Watch.Files.empty() ? "]\n" : "\n      ]\n";
        j += "    }";
    }
    j += m.Lines.empty() ? "],\n" : "\n  ],\n";
    j += "  \"totals\": {";
    j += "\"lines\": " + std::to_string(m.Lines.size()) + ", ";
    j += "\"ok\": " + std::to_string(ok) + ", ";
    j += "\"failed\": " + std::to_string(m.Lines.size() - static_cast<size_t>(ok)) + ", ";
    j += "\"files\": " + std::to_string(totalFiles) + ", ";
    j += "\"bytes\": " + std::to_string(totalBytes) + ", ";
    j += "\"seconds\": " + JsonSeconds(static_cast<double>(endWall - m.StartWall) / 1000.0) + "}\n";
    j += "}\n";
    FILE *f = std::fopen(o.Report.c_str(), "wb");
    bool written = f && std::fwrite(j.data(), 1, j.size(), f) == j.size();
    if (f && std::fclose(f) != 0) written = false;
    if (!written) std::fprintf(stderr, "ktx: cannot write the report %s\n", o.Report.c_str());
    return written;
}

// ---------------------------------------------------------------------------
// Driving every line
// ---------------------------------------------------------------------------

// The first clause of a failure, for the table's narrow column.
std::string ShortOf(const std::string &text) {
    size_t cut = text.find_first_of(";[(");
    return Trim(text.substr(0, cut));
}

void Arm(MultiRun &m, LineRun &l) {
    const Protocol &p = *m.Opt->Proto;
    DrainMessages(l.Port, l.Name);
    l.ArmedMs = NowMs();
    l.StartWall = WallMs();
    l.Armed = true;
    l.Ready = true;
    if (m.Sending) {
        if (!m.List.DirText.empty()) ktSetString(l.Port, StrDirectory, m.List.DirText.c_str());
        ktStartTx(l.Port, m.List.Names.c_str(), p.OneK, p.Batch);
        WatchBegin(l.Watch, l.Port, true, p.Batch != 0, m.List.Dir, "", false);
    } else {
        std::string dirText;
        LibraryDirectory(l.Folder, &dirText);  // checked before the lines were opened
        if (!dirText.empty()) ktSetString(l.Port, StrDirectory, dirText.c_str());
        std::string names;
        if (!p.Batch) names = PrepareSingle(&l.Single, l.Folder, m.RxName);
        ktStartRx(l.Port, names.c_str(), p.Start, p.Batch);
        WatchBegin(l.Watch, l.Port, false, p.Batch != 0, l.Folder, p.Batch ? "" : m.RxName, false);
        if (l.Single.Active) l.Watch.Current.Path = l.Single.Temp;
    }
    l.Watch.Overwrite = m.Opt->Overwrite;
    l.Watch.Label = l.Name;
    Event(m, l, "started");
}

// Steps the line while its steps move the transfer on, then notes when it next
// needs a step.
void StepEnd(PortWatch &w, bool *ready, uint64_t *dueAt) {
    for (int i = 0; i < kBurstSteps; i++) {
        const bool moved = WatchStep(w);
        if (w.Idle || !moved || w.Held) break;
    }
    *ready = false;
    if (!w.Idle) *dueAt = NowMs() + static_cast<uint64_t>(WakeIn(w.Port, kLongestSleepMs));
}

bool LineIdle(const LineRun &l) { return l.Watch.Idle && (l.TxPort < 0 || l.TxWatch.Idle); }

// loop: an end still busy a while after the other ended is stopped, its peer
// gone. After a failed end that while is short (it cancelled its peer); after
// one that ended well it covers the longest close an end has of its own (a
// ZMODEM sender repeats ZFIN 4 times, 2 units apart), and a second more.
void EndLonePair(MultiRun &m, LineRun &l, uint64_t now) {
    if (l.TxPort < 0 || LineIdle(l) || !(l.Watch.Idle || l.TxWatch.Idle)) return;
    if (!l.OneIdleSince) l.OneIdleSince = now;
    const PortWatch &done = l.Watch.Idle ? l.Watch : l.TxWatch;
    PortWatch &busy = l.Watch.Idle ? l.TxWatch : l.Watch;
    const uint64_t unit = static_cast<uint64_t>(m.Opt->TimeUnit > 0 ? m.Opt->TimeUnit : 1000);
    const uint64_t grace = done.Result == 0 ? 8 * unit + 1000 : 2 * unit + 500;
    if (now - l.OneIdleSince <= grace) return;
    ktAbort(busy.Port);
    WatchStep(busy);  // records the end and any file it had open
}

// Ctrl-C (or another stop): every running line ends with its protocol's
// cancel, every file closed and settled.
void Interrupt(MultiRun &m, int sig) {
    m.Signal = sig;
    const std::string what = sig == 2 ? "interrupted" : "stopped by signal " + std::to_string(sig);
    std::vector<LineRun *> running;
    for (LineRun &l : m.Lines)
        if (l.Armed && !l.Finished) running.push_back(&l);
    for (LineRun *l : running) {
        // The abort closes the file, and only then is all of it on disk.
        ktAbort(l->Port);
        if (l->TxPort >= 0) ktAbort(l->TxPort);
        if (l->Watch.InFile) {
            FileRecord f = l->Watch.Current;
            f.Done = WatchDone(l->Watch);
            f.EndMs = NowMs();
            if (!f.Started) f.StartMs = f.EndMs;
            f.AtEnd = true;
            l->Watch.Files.push_back(f);
            l->Watch.InFile = false;
        }
        QueueCancel(l->Port, l->Watch.Zmodem, l->Watch.Kermit);
    }
    // Every line's cancel goes out together, within one deadline.
    std::vector<WaitEntry> list;
    const uint64_t until = NowMs() + kCancelDrainMs;
    for (;;) {
        list.clear();
        for (LineRun *l : running) {
            if (rvxTxQue(l->Port) <= 0) continue;
            rvxRxFlush(l->Port);  // the peer may still be sending: don't let it wake us
            list.push_back({l->Port, 0, 0});
        }
        if (list.empty() || NowMs() >= until) break;
        WaitOnPorts(list, 10);
    }
    for (LineRun *l : running) {
        const FileRecord *f = l->Watch.Files.empty() ? nullptr : &l->Watch.Files.back();
        const bool inFile = f && f->AtEnd && f->Event == 0;
        std::string text = what;
        const std::string left = LeftBehind(m, *l, inFile ? f : nullptr);
        if (!left.empty()) text += "; " + left;
        l->Retries = ktGetParameter(l->Port, ParNakCount);
        Fail(m, *l, KT_ABORTED, l->Watch.LastState, what, text);
    }
}

// Steps every armed line until all have ended.
void DriveAll(MultiRun &m) {
    std::vector<WaitEntry> list;
    std::vector<LineRun *> waiting;
    for (;;) {
        if (int sig = StopSignal()) {
            Interrupt(m, sig);
            return;
        }
        uint64_t now = NowMs();
        uint64_t wake = now + kLongestSleepMs;
        list.clear();
        waiting.clear();
        for (LineRun &l : m.Lines) {
            if (!l.Armed || l.Finished) continue;
            PortWatch &w = l.Watch;
            if (l.TxPort >= 0 && !l.TxWatch.Idle && (l.TxReady || now >= l.TxDueAt))
                StepEnd(l.TxWatch, &l.TxReady, &l.TxDueAt);
            if (!w.Idle && (l.Ready || now >= l.DueAt)) StepEnd(w, &l.Ready, &l.DueAt);
            EndLonePair(m, l, now);
            if (w.ZmodemAsked && !l.Hinted) {
                l.Hinted = true;
                Event(m, l, "the receiver asks for ZMODEM (it sent ZRINIT): ktx send -P zmodem speaks it");
            }
            if (LineIdle(l)) {
                if (m.Loop) SettlePair(m, l);
                else Settle(m, l);
                continue;
            }
            AnnounceFiles(m, l);
            if (!w.PeerStarted && m.TimeoutMs > 0) {
                const uint64_t deadline = l.ArmedMs + static_cast<uint64_t>(m.TimeoutMs);
                if (now >= deadline) {
                    ktAbort(l.Port);
                    CancelPeer(l.Port, w.Zmodem, w.Kermit);
                    WatchStep(w);  // records the end
                    if (l.TxPort >= 0) {
                        ktAbort(l.TxPort);
                        WatchStep(l.TxWatch);
                    }
                    std::string text = "nothing started within " + std::to_string(m.TimeoutMs / 1000) + " s (--timeout)";
                    const std::string left = LeftBehind(m, l, nullptr);
                    if (!left.empty()) text += "; " + left;
                    l.Retries = ktGetParameter(l.Port, ParNakCount);
                    Fail(m, l, KT_TIMED_OUT, w.LastState, "nothing started", text);
                    continue;
                }
                if (deadline < wake) wake = deadline;
            }
            if (!w.Idle) {
                if (l.DueAt < wake) wake = l.DueAt;
                list.push_back({l.Port, 0, 0});
                waiting.push_back(&l);
            }
            if (l.TxPort >= 0 && !l.TxWatch.Idle) {
                if (l.TxDueAt < wake) wake = l.TxDueAt;
                list.push_back({l.TxPort, 0, 0});
                waiting.push_back(&l);
            }
            // An end alone waits no longer than its peer's grace needs.
            if (l.OneIdleSince && now + 100 < wake) wake = now + 100;
        }
        if (m.Table && now - m.LastTable >= kTableEveryMs) DrawTable(m, false);
        if (list.empty()) break;
        if (m.Table && m.LastTable + kTableEveryMs < wake) wake = m.LastTable + kTableEveryMs;
        now = NowMs();
        const int32_t ms = wake > now ? static_cast<int32_t>(wake - now) : 0;
        WaitOnPorts(list, StopCheckMs(ms));
        for (size_t i = 0; i < list.size(); i++)
            if (list[i].ready) (list[i].port == waiting[i]->TxPort ? waiting[i]->TxReady : waiting[i]->Ready) = true;
    }
}

}  // namespace

std::string LineFolder(const std::string &line) {
    std::string name = line.rfind("/dev/", 0) == 0 ? line.substr(5) : line;
    std::string out;
    bool dash = false;
    for (char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!keep || c == '-') {
            dash = true;
            continue;
        }
        if (dash && !out.empty()) out += '-';
        dash = false;
        out += c;
    }
    // "." and ".." are no folder of the line's own.
    if (out.empty() || out == "." || out == "..") out = "line" + out;
    return out;
}

int RunMulti(const Options &o) {
    const bool sending = o.Cmd == CmdSend;
    const char *cmd = sending ? "send" : "recv";
    std::vector<std::string> names = o.Lines;
    if (!o.LinesFile.empty()) {
        std::string problem;
        if (!ReadLinesFile(o.LinesFile, &names, &problem)) return UsageError(problem);
    }
    if (names.empty()) return UsageError(std::string(cmd) + " needs a line: --lines " + o.LinesFile + " names none");
    if (static_cast<int32_t>(names.size()) > kMaxLines)
        return UsageError("at most " + std::to_string(kMaxLines) + " lines at once (" + std::to_string(names.size()) +
                          " given)");
    std::set<std::string> seen;
    for (const std::string &n : names) {
        if (n == "-" && names.size() > 1) return UsageError("-l - (standard input and output) is one line: it cannot be one of several");
        if (!seen.insert(n).second) return UsageError("line '" + n + "' is named twice");
    }
    const Protocol &p = *o.Proto;
    MultiRun m;
    m.Opt = &o;
    m.Sending = sending;
    m.Zmodem = p.Batch == KT_ZMODEM;

    if (sending) {
        if (o.Files.empty()) return UsageError("send needs a FILE");
        if (!p.Batch && o.Files.size() > 1) return UsageError(std::string(p.Name) + " sends one file; use -P ymodem for several");
        std::vector<std::string> paths;
        for (const std::string &f : o.Files) {
            std::string path = o.Dir.empty() ? f : JoinPath(o.Dir, f);
            if (BaseName(path).empty()) return UsageError("'" + f + "' is not a file name");
            paths.push_back(path);
        }
        std::string problem;
        if (!BuildSendList(paths, p.Batch != 0, &m.List, &problem)) return UsageError(problem);
        if (!CheckSendable(paths)) return kExitUsage;
        if (p.Batch) WarnAboutBatchNames(paths);
        m.Listed = paths.size();
        for (const std::string &path : paths) m.ListedBytes += FileSizeOf(path) > 0 ? FileSizeOf(path) : 0;
    } else {
        if (o.Files.size() > 1) return UsageError("recv takes at most one FILE");
        if (p.Batch && !o.Files.empty())
            return UsageError(std::string(p.Name) + " names its files from the sender; give the directory with -d DIR");
        if (!p.Batch && o.Files.empty()) return UsageError(std::string(p.Name) + " receives one file: give its FILE name");
        if (!o.Dir.empty() && !IsDirectory(o.Dir)) return UsageError("'" + o.Dir + "' is not a directory");
        if (!p.Batch) {
            m.RxName = o.Files[0];
            if (m.RxName.empty() || m.RxName == "." || m.RxName == ".." || BaseName(m.RxName) != m.RxName)
                return UsageError("'" + o.Files[0] + "' is not a file name (each line's file goes into its folder)");
            if (m.RxName[0] == ' ' || m.RxName[0] == '*')
                return UsageError("'" + m.RxName + "': a name to receive into cannot begin with a blank or '*'");
            if (m.RxName.size() > kRxNameLimit) return UsageError("'" + m.RxName + "': name longer than 64 characters");
        }
    }
    std::set<std::string> folders;
    for (size_t i = 0; i < names.size(); i++) {
        LineRun l;
        l.Name = names[i];
        l.Port = static_cast<int32_t>(i);
        if (!sending) {
            const std::string leaf = LineFolder(l.Name);
            if (!folders.insert(leaf).second)
                return UsageError("lines '" + l.Name + "' and another would share the folder '" + leaf + "'");
            l.Folder = o.Dir.empty() ? leaf : JoinPath(o.Dir, leaf);
            std::string dirText;
            if (!LibraryDirectory(l.Folder, &dirText))
                return UsageError("'" + l.Folder + "': directory longer than 126 characters");
            const std::string target = JoinPath(l.Folder, m.RxName);
            if (!p.Batch && !o.Overwrite && FileSizeOf(target) >= 0)
                return UsageError("'" + Printable(target) + "' exists; --overwrite (-y) replaces it");
        }
        m.Lines.push_back(l);
    }
    if (o.Timeout > 0)
        m.TimeoutMs = o.Timeout * 1000;
    else if (o.Timeout < 0 && !sending)
        m.TimeoutMs = kRecvDefaultTimeoutS * 1000;  // the sender has the library's start timeout

    InstallStopHandlers();
    TightenSleeps();
    ProgressInit(true);  // the table and the events are this file's
    g_Quiet = o.Quiet;
    m.Table = !o.Quiet && IsTerminal(2) && TerminalControls();
    m.Events = !o.Quiet && !m.Table;
    if (!ApplyLibrarySettings(o)) return kExitUsage;
    m.StartWall = WallMs();
    m.StartMs = NowMs();

    for (LineRun &l : m.Lines) {
        if (!sending && !MakeDirectory(l.Folder)) {
            Fail(m, l, KT_DISK_WRITE_ERROR, 0, "cannot make its folder", "cannot make the folder " + Printable(l.Folder));
            continue;
        }
        const int32_t rc = rvxOpen(l.Port, l.Name.c_str(), o.Baud);
        if (rc != 0) {
            const std::string why = OpenFailure(l.Port, l.Name, rc);
            Fail(m, l, rc, 0, ShortOf(why), "cannot open " + Printable(l.Name) + ": " + why);
            continue;
        }
        l.Open = true;
    }
    int32_t rc = ktAcquire(0, static_cast<int32_t>(m.Lines.size()) - 1);
    if (rc != 0) {
        Complain(std::string("cannot start the library: ") + ResultText(rc));
        for (LineRun &l : m.Lines)
            if (l.Open) rvxClose(l.Port);
        return kExitFailed;
    }
    // Settings made before the ports were served hold for every one.
    for (LineRun &l : m.Lines)
        if (l.Open) Arm(m, l);
    DriveAll(m);
    if (m.Table) DrawTable(m, true);
    for (LineRun &l : m.Lines) DrainMessages(l.Port, l.Name);
    ktRelease();
    for (LineRun &l : m.Lines)
        if (l.Open) rvxClose(l.Port);

    int ok = 0;
    std::string failedNames;
    for (const LineRun &l : m.Lines) {
        ok += l.Ok;
        if (!l.Ok) failedNames += (failedNames.empty() ? "" : ", ") + Printable(l.Name);
    }
    if (m.Table)
        for (const LineRun &l : m.Lines)
            if (!l.Ok) std::fprintf(stderr, "%s: failed: %s\n", Printable(l.Name).c_str(), l.Text.c_str());
    const bool reported = WriteReport(m);
    if (!o.Quiet || ok < static_cast<int>(m.Lines.size())) {
        std::string summary = std::to_string(ok) + " of " + std::to_string(m.Lines.size()) + " lines ok";
        if (!failedNames.empty()) summary += "; failed: " + failedNames;
        std::fprintf(stderr, "ktx: %s\n", summary.c_str());
    }
    if (m.Signal) return 128 + m.Signal;
    if (ok < static_cast<int>(m.Lines.size()) || !reported) return kExitFailed;
    return kExitOk;
}

namespace {

// loop's table on standard output, as loop prints it for one pair: a row per
// pair, from its first data to its last file, and the total.
void PrintPairs(const MultiRun &m, double totalSeconds) {
    const Options &o = *m.Opt;
    std::string line = o.Baud > 0 ? std::to_string(o.Baud) + " baud (simulated)" : std::string("unpaced");
    std::printf("ktx loop: %s, %zu lines, %zu file%s each, %s\n", o.Proto->Name, m.Lines.size(), m.Sent.size(),
                m.Sent.size() == 1 ? "" : "s", line.c_str());
    std::printf("  %-24s %10s %9s %12s %11s  %s\n", "line", "bytes", "time", "throughput", "efficiency", "result");
    const double lineRate = o.Baud > 0 ? o.Baud / 10.0 : 0.0;  // bytes per second: 8 data bits, start, stop
    int64_t total = 0;
    int ok = 0;
    for (const LineRun &l : m.Lines) {
        int64_t bytes = 0;
        for (const FileRecord &f : l.Watch.Files) bytes += f.Event == KT_FILE_DONE ? f.Done : 0;
        const uint64_t first = l.Watch.Files.empty() ? 0 : l.Watch.Files.front().StartMs;
        const uint64_t last = l.Watch.Files.empty() ? 0 : l.Watch.Files.back().EndMs;
        const double seconds = static_cast<double>(last - first) / 1000.0;
        const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
        char eff[16] = "-";
        if (lineRate > 0 && rate > 0) std::snprintf(eff, sizeof eff, "%.1f%%", 100.0 * rate / lineRate);
        if (l.Ok) {
            ok++;
            total += bytes;
        }
        std::printf("  %-24s %10lld %9s %12s %11s  %s\n", Cut(l.Name, 24).c_str(), static_cast<long long>(bytes),
                    seconds > 0 ? FormatSeconds(seconds).c_str() : "-", rate > 0 ? FormatRate(rate).c_str() : "-", eff,
                    l.Ok ? "ok" : Cut(l.Short, 40).c_str());
    }
    const double rate = totalSeconds > 0 ? static_cast<double>(total) / totalSeconds : 0;
    char eff[16] = "-";
    if (lineRate > 0 && rate > 0)
        std::snprintf(eff, sizeof eff, "%.1f%%", 100.0 * rate / (lineRate * static_cast<double>(m.Lines.size())));
    std::string verdict = std::to_string(ok) + " of " + std::to_string(m.Lines.size()) + " ok";
    std::printf("  %-24s %10lld %9s %12s %11s  %s\n", "total", static_cast<long long>(total),
                FormatSeconds(totalSeconds).c_str(), rate > 0 ? FormatRate(rate).c_str() : "-", eff, verdict.c_str());
    std::fflush(stdout);
}

}  // namespace

int RunLoopLines(const Options &o) {
    if (!o.Lines.empty()) return UsageError("loop makes its own line; -l is for send and recv");
    if (o.Files.empty()) return UsageError("loop needs at least one FILE");
    const Protocol &p = *o.Proto;
    if (!p.Batch && o.Files.size() > 1) return UsageError(std::string(p.Name) + " moves one file a line; use -P ymodem for several");
    MultiRun m;
    m.Opt = &o;
    m.Loop = true;
    m.Zmodem = p.Batch == KT_ZMODEM;
    std::vector<std::string> paths;
    for (const std::string &f : o.Files) {
        const std::string name = p.Batch ? Packet0Name(f) : BaseName(f);
        if (name.empty() || name == "." || name == "..") return UsageError("'" + f + "' is not a file name");
        if (!p.Batch && name.size() > kRxNameLimit) return UsageError("'" + name + "': name longer than 64 characters");
        for (const auto &e : m.Sent)
            if (e.first == name) return UsageError("two files named '" + name + "': the copies would collide");
        m.Sent.push_back({name, ""});
        paths.push_back(f);
    }
    std::string problem;
    if (!BuildSendList(paths, p.Batch != 0, &m.List, &problem)) return UsageError(problem);
    if (p.Batch) WarnAboutBatchNames(paths);
    if (!o.Dir.empty() && !IsDirectory(o.Dir)) return UsageError("'" + o.Dir + "' is not a directory");
    if (!CheckSendable(paths)) return kExitUsage;
    for (size_t i = 0; i < paths.size(); i++) {
        if (!ReadWholeFile(paths[i], &m.Sent[i].second)) {
            Complain("cannot read " + paths[i]);
            return kExitFailed;
        }
    }
    const bool tempDir = o.Dir.empty();
    std::string outDir = o.Dir;
    if (tempDir && !MakeTempDir(&outDir)) {
        Complain("cannot make a temporary directory");
        return kExitFailed;
    }
    for (int32_t i = 0; i < o.LoopLines; i++) {
        LineRun l;
        l.Name = "pair" + std::to_string(i + 1);
        l.Port = 2 * i + 1;
        l.TxPort = 2 * i;
        l.Folder = JoinPath(outDir, l.Name);
        m.Lines.push_back(l);
    }
    std::string dirText;
    if (!LibraryDirectory(m.Lines.back().Folder, &dirText)) {
        if (tempDir) RemoveDir(outDir);
        return UsageError("'" + outDir + "': directory longer than 120 characters");
    }
    for (const LineRun &l : m.Lines)
        for (const auto &f : m.Sent)
            if (!o.Overwrite && FileSizeOf(JoinPath(l.Folder, f.first)) >= 0)
                return UsageError("'" + JoinPath(l.Folder, f.first) + "' exists; --overwrite (-y) replaces it");
    m.TimeoutMs = (o.Timeout < 0 ? 60 : o.Timeout) * 1000;

    InstallStopHandlers();
    TightenSleeps();
    ProgressInit(true);
    g_Quiet = o.Quiet;
    m.Table = !o.Quiet && IsTerminal(2) && TerminalControls();
    int status = kExitFailed;
    if (ApplyLibrarySettings(o)) {
        m.StartWall = WallMs();
        m.StartMs = NowMs();
        bool linked = true;
        for (LineRun &l : m.Lines) {
            const int32_t rc = MakeDirectory(l.Folder) ? rvxLink(l.TxPort, l.Port) : KT_DISK_WRITE_ERROR;
            if (rc != 0) {
                Complain("cannot make the virtual line " + l.Name + ": " + ResultText(rc));
                linked = false;
                break;
            }
            l.Open = true;
            SetupLoopLine(o, l.TxPort, l.Port);
        }
        if (linked && ktAcquire(0, 2 * o.LoopLines - 1) == 0) {
            // The padding the comparison expects, whatever an earlier caller set.
            ktSetParameter(0, ParPadChar, 0x1a);
            for (LineRun &l : m.Lines) {
                DrainMessages(l.Port, l.Name + " receiver");
                DrainMessages(l.TxPort, l.Name + " sender");
                std::string rxDir;
                LibraryDirectory(l.Folder, &rxDir);
                ktSetString(l.Port, StrDirectory, rxDir.c_str());
                ktStartRx(l.Port, p.Batch ? "" : m.Sent[0].first.c_str(), p.Start, p.Batch);
                WatchBegin(l.Watch, l.Port, false, p.Batch != 0, l.Folder, p.Batch ? "" : m.Sent[0].first, false);
                if (!p.Batch) l.Watch.Current.Size = static_cast<int64_t>(m.Sent[0].second.size());
                ktSetString(l.TxPort, StrDirectory, m.List.DirText.c_str());
                ktStartTx(l.TxPort, m.List.Names.c_str(), p.OneK, p.Batch);
                WatchBegin(l.TxWatch, l.TxPort, true, p.Batch != 0, m.List.Dir, "", false);
                l.Watch.Label = l.Name + " receiver";
                l.TxWatch.Label = l.Name + " sender";
                l.Armed = true;
                l.ArmedMs = NowMs();
                l.StartWall = WallMs();
            }
            DriveAll(m);
            const double seconds = static_cast<double>(NowMs() - m.StartMs) / 1000.0;
            for (LineRun &l : m.Lines) {
                DrainMessages(l.Port, l.Name + " receiver");
                DrainMessages(l.TxPort, l.Name + " sender");
            }
            ktRelease();
            if (m.Table) {
                DrawTable(m, true);
                std::fprintf(stderr, "\x1b[%dA\x1b[J", m.TableRows);  // the table below takes its place
            }
            if (!o.Quiet) PrintPairs(m, seconds);
            int ok = 0;
            for (const LineRun &l : m.Lines) {
                ok += l.Ok;
                if (!l.Ok) Complain(l.Name + ": " + l.Text);
            }
            const bool reported = WriteReport(m);
            status = m.Signal ? 128 + m.Signal : ok == static_cast<int>(m.Lines.size()) && reported ? kExitOk : kExitFailed;
        } else if (linked) {
            Complain("cannot start the library");
        }
        for (LineRun &l : m.Lines)
            if (l.Open) {
                rvxClose(l.TxPort);
                rvxClose(l.Port);
            }
    }
    if (tempDir) {
        // Everything in it is ours, also a file the receiver named otherwise.
        for (const LineRun &l : m.Lines) {
            RemoveFiles(l.Folder, ListFiles(l.Folder));
            RemoveDir(l.Folder);
        }
        RemoveDir(outDir);
    }
    return status;
}

}  // namespace ktx
