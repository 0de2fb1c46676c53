// The operating system's clock and sleep on Windows. The performance counter
// rather than GetTickCount: the tick count moves in steps of 10-16 ms, too
// coarse to pace a virtual line or to time a short rvxWait.
#include "backend.h"

#include <windows.h>

namespace rvx {

uint64_t SystemUs() {
    static LARGE_INTEGER frequency{};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

// Wraps every 49.7 days; users compare differences.
uint32_t SystemMs() { return static_cast<uint32_t>(SystemUs() / 1000u); }

void SleepMs(uint32_t ms) { Sleep(ms); }

// Sleep counts whole milliseconds; a shorter wish still gives up the processor.
void SleepUs(uint32_t us) { Sleep((us + 999u) / 1000u); }

} // namespace rvx
