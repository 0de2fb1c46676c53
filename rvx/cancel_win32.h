// Ending one overlapped operation on a handle, bounded in time.
//
// Wine (seen with 8.0) can drop a cancel: a pending WriteFile whose "writable"
// wake-up was already queued restarts and stays pending, and a wait for it
// without a bound never returns. A second cancel ends it. So the cancel is
// asked again at every step of the wait, and after kCancelBoundMs the caller is
// told the operation would not end, to report a line error instead of hanging.
// A Windows driver honours the first cancel, so the repeats cost nothing there.
#pragma once

#include <windows.h>

#include <cstdint>

namespace rvx {

constexpr uint32_t kCancelStepMs = 20;    // between two cancels of the same operation
constexpr uint32_t kCancelBoundMs = 3000; // longest wait for a cancelled operation to end

// The system calls the cancel goes through; a test puts fakes in their place.
struct CancelCalls {
    BOOL(WINAPI *cancel)(HANDLE file, LPOVERLAPPED ov);               // CancelIoEx
    BOOL(WINAPI *result)(HANDLE file, LPOVERLAPPED ov, LPDWORD done, BOOL wait); // GetOverlappedResult
    DWORD(WINAPI *wait)(HANDLE event, DWORD ms);                      // WaitForSingleObject
    uint32_t (*now)();                                                // milliseconds, wraps
};

// What the COM backend uses: the system's calls unless a test replaced them.
extern CancelCalls g_cancelCalls;
extern const CancelCalls kSystemCancelCalls;

// How an operation ended.
struct Ended {
    DWORD done = 0;  // bytes it moved
    DWORD error = 0; // 0 when it finished, ERROR_OPERATION_ABORTED when cancelled, or the failure
};

// Cancels the operation of ov (and no other on file) and collects it. False
// when it is still pending after kCancelBoundMs: ov, its event and its buffer
// then still belong to the system and must be neither reused nor freed.
bool CancelAndCollect(HANDLE file, OVERLAPPED *ov, Ended *ended, const CancelCalls &calls = g_cancelCalls);

// Waits, within the same bound, for an operation whose handle has been closed
// to end (closing cancels what is pending). False when it has not.
bool AwaitEnd(OVERLAPPED *ov, const CancelCalls &calls = g_cancelCalls);

} // namespace rvx
