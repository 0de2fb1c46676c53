// The character reader with its one-character push-back, and the writer. Both end
// the transfer themselves when the component reports an error, so a handler only
// has to stop when it sees a negative result.
#include "api/record.h"
#include "diag/diag.h"
#include "engine/engine.h"
#include "port/port.h"

int32_t PortGetChar(int32_t port) {
    PortRecord &r = Rec(port);
    int32_t c;
    if (r.PushBack >= 1) {
        c = r.PushBack;
        r.PushBack = -1;
    } else {
        c = g_Rvx.GetChar(port);
    }
    if (c >= 0) {
        r.LastRxChar = static_cast<int8_t>(c & 0xFF);
        return c;
    }
    if (c == KT_RVX_NO_DATA) return c;
    Emit(port, kAlways, "GetChar error %d", c);
    EndTransfer(port, c);
    return c;
}

int32_t PortPutChar(int32_t port, int32_t byte) {
    int32_t result = g_Rvx.PutChar(port, byte);
    if (result >= 0) {
        Rec(port).LastTxChar = static_cast<int8_t>(result & 0xFF);
        return result;
    }
    Emit(port, kAlways, "PutChar error %d", result);
    EndTransfer(port, result);
    return result;
}

int32_t PortPutBlock(int32_t port, const uint8_t *bytes, int32_t count) {
    int32_t result = g_Rvx.PutBuffer(port, reinterpret_cast<const char *>(bytes), count);
    if (result >= 0) {
        if (count > 0) Rec(port).LastTxChar = static_cast<int8_t>(bytes[count - 1]);
        return result;
    }
    Emit(port, kAlways, "PutBuffer error %d", result);
    EndTransfer(port, result);
    return result;
}
