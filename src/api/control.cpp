// Control and query calls: abort, parameters, strings and the current file name.
// None of them waits or touches the line, except that ktAbort discards what the
// port has received.
#include "api/record.h"
#include "diag/diag.h"
#include "engine/engine.h"
#include "port/port.h"

extern "C" KTV32_API int32_t KTV32_CALL ktAbort(int32_t port) {
    if (!PortValid(port)) return KT_PORT_RANGE;
    PortRecord &r = Rec(port);
    r.MsgRead = r.MsgWrite = 0;
    r.ErrorCode = KT_ABORTED;
    r.ErrorState = 0;
    if (r.FileHandle > 0) CloseTransferFile(port);  // what the transfer still holds goes in first
    // A ZMODEM sender keeps up to a queue's worth of data in the component;
    // aborted, none of it may still reach the peer.
    if (r.State >= KT_ZTX_BEGIN && r.State <= KT_ZTX_LAST) g_Rvx.TxFlush(port);
    r.ZRxChecking = 0;
    r.State = IDLE;
    g_Rvx.RxFlush(port);
    return 0;
}

extern "C" KTV32_API int32_t KTV32_CALL ktGetParameter(int32_t port, int32_t code) {
    switch (code) {
        case ParReserved: return 0;
        case ParVersion: return (VersionMajor() << 8) | (VersionMinor() << 4) | VersionPatch();
        case ParBuild: return VersionBuild();
        default: break;
    }
    if (!PortValid(port)) return KT_PORT_RANGE;
    const PortRecord &r = Rec(port);
    switch (code) {
        case ParErrorCode: return r.ErrorCode;
        case ParErrorState: return r.ErrorState;
        case ParPacketNumber: return r.PacketNumber;
        case ParState: return r.State;
        case ParFileSize: return r.FileSize;
        case ParNakCount: return r.NakCount;
        case ParLastRxChar: return r.LastRxChar;
        case ParLastTxChar: return r.LastTxChar;
        case ParBytesReceived: return static_cast<int32_t>(r.BytesReceived);
        case ParBytesSent: return static_cast<int32_t>(r.BytesSent);
        case ParDriverCalls: return static_cast<int32_t>(r.DriverCalls);
        case ParShortPackets: return static_cast<int32_t>(r.ShortPackets);
        case ParAckCount: return r.AckCount;
        case ParNextWake: return WakeIn(port);
        case ParFileEvent: return r.FileEvent;
        case ParFileReason: return r.FileReason;
        case ParFileBytes: return r.FileEventBytes;
        case ParFilesDone: return r.FilesDone;
        case ParFilesSkipped: return r.FilesSkipped;
        case ParFilesIncomplete: return r.FilesIncomplete;
        default: return -1;
    }
}

extern "C" KTV32_API int32_t KTV32_CALL ktSetParameter(int32_t /*port*/, int32_t code, int32_t value) {
    Settings &s = g_Settings;
    switch (code) {
        case ParWaitFactor:
            if (value < 1 || value > 10) return KT_RVX_RANGE;
            s.WaitFactor = static_cast<uint8_t>(value);
            return value;
        case ParPadChar:
            s.PadChar = static_cast<uint8_t>(value);
            return static_cast<int8_t>(s.PadChar);
        case ParStartTimeout:
            // Seconds in, milliseconds stored, within what a wait can hold: a
            // product that wrapped in 32 bits would turn a long wait into a short one.
            s.StartTimeout = static_cast<int32_t>(value <= 0 ? 0 : ClampWait(static_cast<uint64_t>(value) * 1000u));
            return value;
        case ParTimeUnit:
            if (value >= 1) s.TimeUnit = value;
            return s.TimeUnit;
        case ParNakShortPackets:
            s.NakShortPackets = value & 0xFF;
            return s.NakShortPackets;
        case ParAckWaitFactor:
            s.AckWaitFactor = static_cast<uint8_t>(value);
            return s.AckWaitFactor;
        case ParRxWaitFactor:
            s.RxWaitFactor = static_cast<uint8_t>(value);
            return s.RxWaitFactor;
        case ParRetryLimit:
            if (value < 1 || value > 255) return KT_RVX_RANGE;
            s.PacketTries = value;
            return value;
        case ParStepYield:
            s.StepYield = value != 0;
            return s.StepYield;
        case ParFirstHold:
            if (value < -1) return KT_RVX_RANGE;
            s.FirstHoldMs = value;
            return value;
        case ParZResume:
            s.ZResume = value != 0;
            return s.ZResume;
        case ParZWindow:
            if (value != 0 && (value < 256 || value > 65535)) return KT_RVX_RANGE;
            s.ZWindow = value;
            return value;
        case ParZEscapeCtl:
            s.ZEscapeCtl = value != 0;
            return s.ZEscapeCtl;
        case ParExisting:
            if (value != KT_EXISTING_REPLACE && value != KT_EXISTING_KEEP) return KT_RVX_RANGE;
            s.Existing = value;
            return value;
        case ParKPacketLength:
            if (value < 40 || value > kKLongMax) return KT_RVX_RANGE;
            s.KPacketLength = value;
            return value;
        case ParKWindow:
            if (value < 1 || value > 31) return KT_RVX_RANGE;
            s.KWindow = value;
            return value;
        case ParKBlockCheck:
            if (value < 1 || value > 3) return KT_RVX_RANGE;
            s.KBlockCheck = value;
            return value;
        case ParKCtlPrefix:
            // Any other nonzero value has always meant every control
            // character, and still does.
            s.KCtlPrefix = value == 0 ? 0 : value == 2 ? 2 : 1;
            return s.KCtlPrefix;
        case ParKStreaming:
            s.KStreaming = value != 0;
            return s.KStreaming;
        case ParKParity:
            if (value < 0 || value > 4) return KT_RVX_RANGE;
            s.KParity = value;
            return value;
        default: return -1;
    }
}

extern "C" KTV32_API int32_t KTV32_CALL ktSetString(int32_t port, int32_t code, const char *text) {
    switch (code) {
        case StrDirectory: {
            if (!PortValid(port)) return KT_PORT_RANGE;
            PortRecord &r = Rec(port);
            int32_t n = CopyBounded(r.Directory, text ? text : "", kDirectorySize - 2);
            if (n > 1) {
                r.Directory[n] = '\\';
                r.Directory[n + 1] = '\0';
            }
            return n;
        }
        case StrLogFile: return OpenLogFile(text);
        default: return -1;
    }
}

extern "C" KTV32_API int32_t KTV32_CALL ktGetFileName(int32_t port, char *buffer, int32_t size) {
    if (!PortValid(port)) return KT_PORT_RANGE;
    if (!buffer || size < 1) return 0;
    const char *name = Rec(port).FileName ? Rec(port).FileName : "";
    int32_t n = 0;
    while (n < size) {
        buffer[n] = name[n];
        if (!name[n]) return n;
        n++;
    }
    return n;
}
