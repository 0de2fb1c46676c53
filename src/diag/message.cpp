// The per-port message ring and the exported calls that read it and set the level.
#include <cstdarg>

#include "diag/diag.h"
#include "platform/platform.h"

char *NextMessageSlot(int32_t port) {
    PortRecord &r = Rec(port);
    char *slot = r.Messages[r.MsgWrite];
    r.MsgWrite = (r.MsgWrite + 1) % kMessageSlots;
    return slot;
}

void Emit(int32_t port, int32_t level, const char *format, ...) {
    if (!LevelOn(level)) return;
    char *slot = NextMessageSlot(port);
    va_list args;
    va_start(args, format);
    // The slot holds 80 characters and the NUL: a longer line is cut to its first 80.
    PlatFormatV(slot, kMessageLength + 1, format, args);
    va_end(args);
    WriteLogLine(slot);
}

void LogPacketData(int32_t port, const PortRecord &r) {
    Emit(port, kAlways, "COM%d: Data P%1d = [%x %x %x %x %x ...]", port + 1, r.PacketNumber, r.Data[0], r.Data[1],
         r.Data[2], r.Data[3], r.Data[4]);
}

extern "C" KTV32_API int32_t KTV32_CALL ktDebug(int32_t level) {
    g_Settings.DebugLevel = level & 3;
    return g_Settings.DebugLevel;
}

extern "C" KTV32_API int32_t KTV32_CALL ktGetMessage(int32_t port, char *buffer, int32_t size) {
    // Nothing is written outside the caller's buffer: not for a null one, not for a
    // size below 1.
    if (!buffer) return 0;
    if (size >= 1) buffer[0] = '\0';
    if (!PortValid(port)) return KT_PORT_RANGE;
    PortRecord &r = Rec(port);
    if (r.MsgRead == r.MsgWrite) return 0;
    const char *slot = r.Messages[r.MsgRead];
    r.MsgRead = (r.MsgRead + 1) % kMessageSlots;
    if (size >= 1) {
        int32_t n = 0;
        for (; n < size - 1 && slot[n]; n++) buffer[n] = slot[n];
        buffer[n] = '\0';
    }
    return 1;
}
