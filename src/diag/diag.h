// The one way every line is emitted: a debug level test, the next slot of the
// port's ring, the formatted text (cut to 80 characters) and, with a log open, a
// time-stamped record in the log file.
#pragma once

#include <cstdint>

#include "api/record.h"

// Levels of a line: produced when DebugLevel is at least this.
enum LineLevel : int32_t { kAlways = 0, kProgress = 1, kDetail = 2 };

inline bool LevelOn(int32_t level) { return g_Settings.DebugLevel >= level; }

// Emits a line of the given level into the port's ring and the log. The format
// has the 32-bit meanings of PlatFormat (%ld takes an int32_t), so the compiler's
// printf check does not apply.
void Emit(int32_t port, int32_t level, const char *format, ...);

// The slot at MsgWrite; MsgWrite advances, from 19 back to 0. Never looks at MsgRead.
char *NextMessageSlot(int32_t port);

// Writes "HH:MM:SS.mmm " and a NUL: 14 bytes.
void FormatTimeStamp(char *buffer);

// Appends time stamp, text and CR LF to the log, when one is open.
void WriteLogLine(const char *text);

int32_t OpenLogFile(const char *path);
void CloseLogFile();

// "COMn: Data Pk = [..]" with the first five bytes of the packet's data.
void LogPacketData(int32_t port, const PortRecord &r);
