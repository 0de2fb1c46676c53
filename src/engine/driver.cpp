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
#include "engine/kermit.h"
#include "engine/zmodem.h"
#include "platform/platform.h"
#include "port/port.h"

namespace {

// The first call after ktStartTx does nothing else: the sender opens its first
// file on the next one.
void BeginSender(int32_t, PortRecord &r, uint32_t) { r.State = TX_OPEN; }
int32_t BeginSenderWakeIn(int32_t, const PortRecord &, uint32_t) { return 0; }

// One row per protocol family: the states it owns, its step and its wake-in.
// Both ktDriver and WakeIn read this table, so a family is added here alone.
struct Family {
    int32_t First;
    int32_t Last;
    void (*Step)(int32_t port, PortRecord &r, uint32_t now);
    int32_t (*WakeIn)(int32_t port, const PortRecord &r, uint32_t now);
};

constexpr Family kFamilies[] = {
    {TX_BEGIN, TX_BEGIN, BeginSender, BeginSenderWakeIn},
    {TX_OPEN, TX_NEXT, SenderStep, SenderWakeIn},
    {RX_BEGIN, RX_VERIFY, ReceiverStep, ReceiverWakeIn},
    {KT_ZTX_BEGIN, KT_ZTX_LAST, ZSenderStep, ZSenderWakeIn},
    {KT_ZRX_BEGIN, KT_ZRX_LAST, ZReceiverStep, ZReceiverWakeIn},
    {KT_KTX_BEGIN, KT_KTX_LAST, KSenderStep, KSenderWakeIn},
    {KT_KRX_BEGIN, KT_KRX_LAST, KReceiverStep, KReceiverWakeIn},
};

// The family of a state, or null for a state no family owns.
const Family *FamilyOf(int32_t state) {
    for (const Family &f : kFamilies)
        if (state >= f.First && state <= f.Last) return &f;
    return nullptr;
}

// The families a start value of ktStartTx or ktStartRx selects beyond the
// XMODEM family's own: the state each side begins in and what arms it.
struct Starter {
    int32_t Value;  // ktStartTx's batchFlag, ktStartRx's start character
    int32_t TxBegin;
    void (*StartTx)(int32_t port, PortRecord &r);
    int32_t RxBegin;
    void (*StartRx)(int32_t port, PortRecord &r);
};

constexpr Starter kStarters[] = {
    {KT_ZMODEM, KT_ZTX_BEGIN, ZStartTx, KT_ZRX_BEGIN, ZStartRx},
    {KT_KERMIT, KT_KTX_BEGIN, KStartTx, KT_KRX_BEGIN, KStartRx},
};

}  // namespace

bool ArmFamily(int32_t port, PortRecord &r, int32_t value, bool sending) {
    for (const Starter &s : kStarters) {
        if (s.Value != value) continue;
        if (!sending) {
            // These batches name every file: neither the name nor the flag given applies.
            r.NameBuffer[0] = '\0';
            r.BatchFlag = 1;
        }
        ArmTransfer(port, r, sending ? s.TxBegin : s.RxBegin);
        (sending ? s.StartTx : s.StartRx)(port, r);
        return true;
    }
    return false;
}

// The frame's own timers first: no step runs before the hold ends, and the
// deadline fires at the first call after it.
int32_t WakeIn(int32_t port) {
    const PortRecord &r = Rec(port);
    if (r.State == IDLE) return kNoWake;
    const uint32_t now = g_Plat.TickCount();
    if (r.HoldUntil != 0 && TickAfter(r.HoldUntil, now)) return MsUntil(now, r.HoldUntil);
    int32_t wake = kNoWake;
    if (r.Deadline != 0) wake = MsUntil(now, r.Deadline + 1);
    const Family *f = FamilyOf(r.State);
    const int32_t own = f ? f->WakeIn(port, r, now) : 0;  // a bad state: the next call reports it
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

    if (const Family *f = FamilyOf(r.State)) {
        f->Step(port, r, now);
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
