// What the user sees of a moving file on standard error: a bar redrawn in place on
// a terminal, a plain line every two seconds anywhere else (a log, a pipe), and
// nothing when quiet. Standard output is never used: it may be the line itself.
#include <cstdio>
#include <string>

#include "ktx.h"

namespace ktx {

namespace {

constexpr uint64_t kBarIntervalMs = 200;
constexpr uint64_t kLineIntervalMs = 2000;

bool g_Terminal = false;
bool g_BarShown = false;
uint64_t g_LastDraw = 0;
uint64_t g_LastStart = 0;
std::string g_LastName;

std::string FormatBytes(int64_t n) {
    char text[32];
    if (n < 10000)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(n));
    else if (n < 10000000)
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(n) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(n) / 1e6);
    return text;
}

std::string FormatClock(double seconds) {
    if (seconds < 0) seconds = 0;
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Bytes per second since the file's data began; 0 before there is anything to tell.
double RateOf(const FileRecord &f, uint64_t now) {
    if (!f.Started || now <= f.StartMs) return 0;
    return static_cast<double>(f.Done) * 1000.0 / static_cast<double>(now - f.StartMs);
}

std::string Describe(const FileRecord &f, uint64_t now, bool withBar, int width) {
    std::string name = Printable(BaseName(f.Name));
    double rate = RateOf(f, now);
    bool known = f.Size > 0;
    int percent = known ? static_cast<int>(f.Done * 100 / f.Size) : 0;
    if (percent > 100) percent = 100;
    std::string counts = known ? FormatBytes(f.Done) + " / " + FormatBytes(f.Size) : FormatBytes(f.Done);
    std::string tail;
    char text[64];
    if (known) {
        std::snprintf(text, sizeof text, "  %3d%%", percent);
        tail += text;
    }
    tail += "  " + (rate > 0 ? FormatRate(rate) : std::string("-- B/s"));
    if (known && rate > 0 && f.Done < f.Size)
        tail += "  " + FormatClock(static_cast<double>(f.Size - f.Done) / rate) + " left";
    if (!withBar) return name + " " + counts + tail;

    // name [#####.....] counts tail, the name shortened to what the width leaves.
    const int barWidth = known ? 20 : 0;
    int fixed = static_cast<int>(counts.size() + tail.size()) + (barWidth ? barWidth + 4 : 2);
    int room = width - 1 - fixed;
    if (room < 8) room = 8;
    if (static_cast<int>(name.size()) > room) name = name.substr(0, static_cast<size_t>(room - 3)) + "...";
    std::string bar;
    if (barWidth) {
        int filled = percent * barWidth / 100;
        bar = " [" + std::string(static_cast<size_t>(filled), '#') +
              std::string(static_cast<size_t>(barWidth - filled), '.') + "]";
    }
    return name + bar + " " + counts + tail;
}

}  // namespace

std::string FormatRate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond < 10000)
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    else if (bytesPerSecond < 10000000)
        std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    return text;
}

std::string FormatSeconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s < 10 ? "%.2f s" : "%.1f s", s);
    return text;
}

bool ProgressShown() { return !g_Quiet; }

void ProgressInit(bool quiet) {
    g_Quiet = quiet;
    g_Terminal = IsTerminal(2);
    g_BarShown = false;
    g_LastDraw = 0;
}

void ProgressUpdate(const FileRecord &f, bool receiving, bool force) {
    (void)receiving;
    if (g_Quiet) return;
    const uint64_t now = NowMs();
    // A new file restarts the plain lines' interval rather than printing at once.
    if (g_LastStart != f.StartMs || g_LastName != f.Name) {
        g_LastStart = f.StartMs;
        g_LastName = f.Name;
        if (!g_Terminal) g_LastDraw = now;
    }
    if (g_Terminal) {
        if (!force && g_BarShown && now - g_LastDraw < kBarIntervalMs) return;
        int width = TerminalColumns(2);
        std::fprintf(stderr, "\r%s\x1b[K", Describe(f, now, true, width).c_str());
        std::fflush(stderr);
        g_BarShown = true;
        g_LastDraw = now;
    } else {
        if (now - g_LastDraw < kLineIntervalMs) return;
        std::fprintf(stderr, "ktx: %s\n", Describe(f, now, false, 0).c_str());
        g_LastDraw = now;
    }
}

void ProgressClear() {
    if (!g_BarShown) return;
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
    g_BarShown = false;
}

void ProgressFileDone(const FileRecord &f, bool receiving) { Note(FileDoneLine(f, receiving)); }

std::string FileDoneLine(const FileRecord &f, bool receiving) {
    double seconds = f.EndMs > f.StartMs ? static_cast<double>(f.EndMs - f.StartMs) / 1000.0 : 0.0;
    std::string line = std::string(receiving ? "received " : "sent ") + Printable(BaseName(f.Name)) + ": " +
                       CountOf(f.Done, "byte", "bytes") + " in " + FormatSeconds(seconds);
    if (seconds > 0 && f.Done > 0) line += " (" + FormatRate(static_cast<double>(f.Done) / seconds) + ")";
    if (f.Reason != 0) line += "; " + std::string(FileReasonText(f.Reason));
    return line;
}

void Note(const std::string &line) {
    if (g_Quiet) return;
    ProgressClear();
    std::fprintf(stderr, "ktx: %s\n", line.c_str());
}

void Complain(const std::string &line) {
    ProgressClear();
    std::fprintf(stderr, "ktx: %s\n", line.c_str());
}

}  // namespace ktx
