// ktAcquire and ktRelease: the records of the served port range.
#include "api/record.h"
#include "diag/diag.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace {

// A transfer file still open in a record would stay open for good once the
// record is gone: it is closed (what it holds stays on disk).
void FreeRecords(int32_t first, int32_t last) {
    for (int32_t port = first; port <= last; port++) {
        PortTableEntry &e = g_PortTable[port];
        if (!e.Block) continue;
        PortRecord *record = e.Record;
        // Closed as on every other path: what a receiver gathered goes in first.
        if (record->FileHandle > 0) CloseTransferFile(port);
        uintptr_t block = e.Block;
        e.Record = nullptr;
        e.Block = 0;
        g_Plat.BlockFree(record, block);
    }
}

}  // namespace

extern "C" KTV32_API int32_t KTV32_CALL ktAcquire(int32_t first, int32_t last) {
    if (first < 0 || first > 255 || last < first || last > 255) return KT_PORT_RANGE;
    // Acquiring again while acquired: the earlier records are released first, so
    // none is left unreachable with a file still open in it. The log stays open.
    if (g_Settings.FirstPort >= 0) {
        FreeRecords(g_Settings.FirstPort, g_Settings.LastPort);
        g_Settings.FirstPort = g_Settings.LastPort = -1;
    }
    for (PortTableEntry &e : g_PortTable) e = PortTableEntry{};
    for (int32_t port = first; port <= last; port++) {
        uintptr_t block = 0;
        void *memory = g_Plat.BlockAlloc(sizeof(PortRecord), &block);
        if (!memory) {
            FreeRecords(first, port - 1);
            return KT_NO_MEMORY;
        }
        g_PortTable[port].Record = static_cast<PortRecord *>(memory);
        g_PortTable[port].Block = block;
        char *slot = NextMessageSlot(port);
        PlatFormat(slot, kMessageLength + 1, "KTV %d.%d.%d (%d)", VersionMajor(), VersionMinor(), VersionPatch(),
                   VersionBuild());
        if (LevelOn(kProgress)) WriteLogLine(slot);
    }
    g_Settings.FirstPort = first;
    g_Settings.LastPort = last;
    BuildCrcTable();
    return 0;
}

extern "C" KTV32_API int32_t KTV32_CALL ktRelease(void) {
    if (g_Settings.FirstPort < 0) return KT_PORT_RANGE;
    FreeRecords(g_Settings.FirstPort, g_Settings.LastPort);
    g_Settings.FirstPort = g_Settings.LastPort = -1;
    CloseLogFile();
    return 0;
}
