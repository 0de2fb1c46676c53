// The diagnostic log file: one for all ports, each record reaching the file as it
// is written, so the log is complete up to the last line even after a crash.
#include <cstring>

#include "diag/diag.h"
#include "platform/platform.h"

void FormatTimeStamp(char *buffer) {
    LocalTimeOfDay t;
    g_Plat.LocalTime(&t);
    PlatFormat(buffer, 14, "%2d:%2d:%2d.%3d ", t.Hour, t.Minute, t.Second, t.Millisecond);
    for (int i = 0; i < 12; i++)
        if (buffer[i] == ' ') buffer[i] = '0';
}

void WriteLogLine(const char *text) {
    if (g_Settings.LogFile <= 0) return;
    char stamp[14];
    FormatTimeStamp(stamp);
    g_Plat.FileWrite(g_Settings.LogFile, stamp, 13);
    g_Plat.FileWrite(g_Settings.LogFile, text, static_cast<int32_t>(strlen(text)));
    g_Plat.FileWrite(g_Settings.LogFile, "\r\n", 2);
}

int32_t OpenLogFile(const char *path) {
    // Only one log is ever written to: an earlier one is closed, not leaked.
    CloseLogFile();
    int32_t handle = path ? g_Plat.FileCreate(path) : -1;
    g_Settings.LogFile = handle > 0 ? handle : -1;
    if (handle <= 0) return -1;
    char first[32];
    int32_t n = PlatFormat(first, sizeof first, "DebugLevel = %d\n", g_Settings.DebugLevel);
    g_Plat.FileWrite(handle, first, n);
    return handle;
}

void CloseLogFile() {
    if (g_Settings.LogFile > 0) g_Plat.FileClose(g_Settings.LogFile);
    g_Settings.LogFile = -1;
}
