// The bounded cancel (see cancel_win32.h).
#include "cancel_win32.h"

#include "backend.h"

namespace rvx {

namespace {

uint32_t Now() { return SystemMs(); }

// True once the operation has ended; its outcome goes to *ended.
bool Finished(HANDLE file, OVERLAPPED *ov, Ended *ended, const CancelCalls &c) {
    DWORD done = 0;
    if (c.result(file, ov, &done, FALSE)) {
        *ended = Ended{done, 0};
        return true;
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return false;
    *ended = Ended{done, err};
    return true;
}

} // namespace

const CancelCalls kSystemCancelCalls = {CancelIoEx, GetOverlappedResult, WaitForSingleObject, Now};
CancelCalls g_cancelCalls = kSystemCancelCalls;

bool CancelAndCollect(HANDLE file, OVERLAPPED *ov, Ended *ended, const CancelCalls &calls) {
    const uint32_t start = calls.now();
    for (;;) {
        calls.cancel(file, ov); // fails harmlessly once the operation has ended
        calls.wait(ov->hEvent, kCancelStepMs);
        if (Finished(file, ov, ended, calls)) return true;
        if (calls.now() - start >= kCancelBoundMs) return false;
    }
}

// The handle is gone, so the OVERLAPPED itself tells whether the system is
// done with it.
bool AwaitEnd(OVERLAPPED *ov, const CancelCalls &calls) {
    const uint32_t start = calls.now();
    while (!HasOverlappedIoCompleted(ov)) {
        if (calls.now() - start >= kCancelBoundMs) return false;
        calls.wait(ov->hEvent, kCancelStepMs);
    }
    return true;
}

} // namespace rvx
