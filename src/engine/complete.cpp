// Arming and ending a transfer. The ending: the result, the error lines, the cancel of a failed sender's
// peer, the file closed and the port idle.
#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/zmodem.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

struct ResultEntry {
    int32_t Code;
    const char *Text;
};

#define KT_RESULT_ENTRY_(name, code, text) {code, text},
constexpr ResultEntry kResults[] = {KT_RESULT_CODES(KT_RESULT_ENTRY_)};
#undef KT_RESULT_ENTRY_

}  // namespace

const char *ResultText(int32_t code) {
    for (const ResultEntry &e : kResults)
        if (e.Code == code) return e.Text;
    return nullptr;
}

void ArmTransfer(int32_t port, PortRecord &r, int32_t state) {
    r.ReturnState = 0;
    r.State = state;
    r.CtsWait = static_cast<uint8_t>(g_Rvx.CTS(port));
    r.PushBack = -1;
    r.BytesReceived = r.BytesSent = r.DriverCalls = 0;
    r.HoldUntil = r.Deadline = 0;
    r.AckCount = 0;
    r.CanRun = 0;
    ResetFileFacts(r);
}

void CloseTransferFile(int32_t port) {
    PortRecord &r = Rec(port);
    // What a ZMODEM receiver still holds is written before the close, whatever
    // ended the transfer: a file continued later must have all of it.
    if (r.ZRxFileHeld > 0) ZFlushFile(port, r);
    int32_t result = g_Plat.FileClose(r.FileHandle) == 0 ? 0 : -1;
    r.FileHandle = 0;
    Emit(port, kProgress, "COM%d: 'File Close' returns %d", port + 1, result);
}

namespace {

// Both endings in one: the error lines, then the peer's cancel, then the file.
// The cancel goes straight to the component (a failing port must not start a
// second ending) after what still waits to be sent is dropped, so the CANs are
// the next bytes the peer sees.
int32_t Finish(int32_t port, int32_t code, bool cancelPeer) {
    PortRecord &r = Rec(port);
    if (code == 0) {
        r.ErrorCode = 0;
        r.State = IDLE;
        Emit(port, kProgress, "COM%d: Success!", port + 1);
        return 0;
    }
    r.ErrorCode = code;
    Emit(port, kAlways, "COM%d: Error %d\n", port + 1, code);
    int32_t txQue = g_Rvx.TxQue(port);
    int32_t rxQue = g_Rvx.RxQue(port);
    Emit(port, kAlways, "RxQue=%d TxQue=%d\n", rxQue, txQue);
    r.ErrorState = r.State;
    if (cancelPeer) {
        g_Rvx.TxFlush(port);
        for (int i = 0; i < 3; i++) g_Rvx.PutChar(port, CAN);
    }
    if (r.FileHandle > 0) {
        // A received file still open is kept as far as it came; the
        // application is told so (a file being checked for a resume was
        // never written).
        const bool receiving = (r.State >= RX_BEGIN && r.State <= RX_VERIFY) ||
                               (r.State >= KT_ZRX_BEGIN && r.State <= KT_ZRX_LAST && !r.ZRxChecking) ||
                               (r.State >= KT_KRX_BEGIN && r.State <= KT_KRX_LAST);
        CloseTransferFile(port);
        if (receiving && r.FileEvent == KT_FILE_NONE)
            PostFileEvent(port, r, KT_FILE_INCOMPLETE, KT_WHY_NONE, r.BytesWritten);
    }
    r.ZRxChecking = 0;
    const char *text = ResultText(code);
    // ZMODEM's start is no start character: its text names what it awaited.
    if (code == KT_NO_STARTUP && r.State >= KT_ZTX_BEGIN && r.State <= KT_ZTX_LAST) text = "Expected ZRINIT not received";
    if (code == KT_NO_STARTUP && r.State >= KT_KTX_BEGIN && r.State <= KT_KTX_LAST) text = "Send-Init not answered";
    if (code == KT_NO_STARTUP && r.State >= KT_KRX_BEGIN && r.State <= KT_KRX_LAST) text = "Send-Init not received";
    if (code <= -300 && code >= -321)
        Emit(port, kAlways, "!COM%d: Error %d (%s) @ State=%d", port + 1, code, text, r.State);
    else if (code <= -100 && code >= -108)
        Emit(port, kAlways, "!COM%d: RVX Error %d (%s) @ State=%d", port + 1, code, text, r.State);
    else if (code <= -1 && code >= -9)
        Emit(port, kAlways, "!COM%d: Port Error %d (%s) @ State=%d", port + 1, code, text, r.State);
    r.State = IDLE;
    return code;
}

}  // namespace

// A failed sender tells its receiver to stop, once packet data has gone out.
int32_t EndTransfer(int32_t port, int32_t code) {
    return Finish(port, code, code <= -100 && Rec(port).BytesSent > 3);
}

int32_t EndAndCancel(int32_t port, int32_t code) { return Finish(port, code, code != 0); }

int32_t EndQuietly(int32_t port, int32_t code) { return Finish(port, code, false); }
