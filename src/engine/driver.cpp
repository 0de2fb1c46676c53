// ktDriver: the frame around one step of a port's transfer.
//
//   port check -> count the call -> [transfer in progress: hold? deadline?]
//   -> dispatch on State -> yield -> State
//
// Holds and deadlines are tested only while a transfer is in progress: a wait
// left armed by a transfer that has ended must not fire on the idle port, where it
// would replace a success with a time-out and cancel a peer that has moved on.
#include <cstdio>
#include <cstdlib>

#include "diag/diag.h"
#include "engine/engine.h"
#include "engine/zmodem.h"
#include "platform/platform.h"
#include "port/port.h"

// The frame's own timers first: no step runs before the hold ends, and the
// deadline fires at the first call after it.
int32_t WakeIn(int32_t port) {
    const PortRecord &r = Rec(port);
    if (r.State == IDLE) return kNoWake;
    const uint32_t now = g_Plat.TickCount();
    if (r.HoldUntil != 0 && TickAfter(r.HoldUntil, now)) return MsUntil(now, r.HoldUntil);
    int32_t wake = kNoWake;
    if (r.Deadline != 0) wake = MsUntil(now, r.Deadline + 1);
    int32_t own = kNoWake;
    if (r.State >= TX_BEGIN && r.State <= TX_NEXT)
        own = r.State == TX_BEGIN ? 0 : SenderWakeIn(port, r, now);
    else if (r.State >= RX_BEGIN && r.State <= RX_VERIFY)
        own = ReceiverWakeIn(port, r, now);
    else if (r.State >= KT_ZTX_BEGIN && r.State <= KT_ZTX_LAST)
        own = ZSenderWakeIn(port, r, now);
    else if (r.State >= KT_ZRX_BEGIN && r.State <= KT_ZRX_LAST)
        own = ZReceiverWakeIn(port, r, now);
    else
        own = 0;  // a bad state: the next call reports it
    return own < wake ? own : wake;
}

extern "C" KTV32_API int32_t KTV32_CALL ktDriver(int32_t port) {
    if (!PortValid(port)) return KT_PORT_RANGE;
    PortRecord &r = Rec(port);
    r.DriverCalls++;
    ClearFileEvent(r);
    if (r.State == IDLE) return 0;

    const uint32_t now = g_Plat.TickCount();
    if (r.HoldUntil != 0 && TickAfter(r.HoldUntil, now)) return KT_HOLD;
    if (r.Deadline != 0 && TickAfter(now, r.Deadline)) {
        Emit(port, kAlways, "COM%d: RxQue=%d, TxQue=%d CTS=%d", port + 1, g_Rvx.RxQue(port), g_Rvx.TxQue(port),
             g_Rvx.CTS(port));
        EndTransfer(port, KT_TIMED_OUT);
        r.Deadline = 0;
        return KT_TIMED_OUT;
    }

    if (r.State == TX_BEGIN) {
        r.State = TX_OPEN;  // the first call after ktStartTx does nothing else
    } else if (r.State >= TX_OPEN && r.State <= TX_NEXT) {
        SenderStep(port, r, now);
    } else if (r.State >= RX_BEGIN && r.State <= RX_VERIFY) {
        ReceiverStep(port, r, now);
    } else if (r.State >= KT_ZTX_BEGIN && r.State <= KT_ZTX_LAST) {
        ZSenderStep(port, r, now);
    } else if (r.State >= KT_ZRX_BEGIN && r.State <= KT_ZRX_LAST) {
        ZReceiverStep(port, r, now);
    } else {
        Emit(port, kAlways, "!COM%d: INTERNAL ERROR: Bad state = %d", port + 1, r.State);
        EndTransfer(port, KT_INTERNAL_ERROR);
    }
    if (g_Settings.StepYield) g_Plat.Yield();
    return r.State;
}

void AssertFailed(const char *file, int line, const char *what) {
    fprintf(stderr, "ktv32: %s:%d: invariant broken: %s\n", file, line, what);
    abort();
}
