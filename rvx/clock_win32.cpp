// The operating system's clock and sleep on Windows. The performance counter
// rather than GetTickCount: the tick count moves in steps of 10-16 ms, too
// coarse to pace a virtual line or to time a short rvxWait.
#include "backend.h"

#include <windows.h>

namespace rvx {

uint32_t SystemMs() {
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    uint64_t ms = ticks / perSecond * 1000u + ticks % perSecond * 1000u / perSecond;
    return static_cast<uint32_t>(ms); // wraps every 49.7 days; users compare differences
}

uint64_t SystemUs() {
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

void SleepMs(uint32_t ms) { Sleep(ms); }

// Sleep counts whole milliseconds; a shorter wish still gives up the processor.
void SleepUs(uint32_t us) { Sleep((us + 999u) / 1000u); }

} // namespace rvx
