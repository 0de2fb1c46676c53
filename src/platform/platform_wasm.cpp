// WebAssembly side of the platform layer. The module runs inside a JavaScript
// host (bindings/js), which keeps the files in memory and owns the clock: every
// file call and the clock are imports of the module "ktv32_platform" that the
// host supplies at instantiation. Memory comes from the C library's allocator
// (it grows the module's linear memory). Nothing here blocks.
#include <cstdlib>

#include "platform.h"

#define KT_HOST_IMPORT(name) __attribute__((import_module("ktv32_platform"), import_name(name)))

extern "C" {
KT_HOST_IMPORT("tick") uint32_t KtHostTick();
KT_HOST_IMPORT("local_time") void KtHostLocalTime(LocalTimeOfDay *out);
KT_HOST_IMPORT("open_read") int32_t KtHostOpenRead(const char *path);
KT_HOST_IMPORT("create") int32_t KtHostCreate(const char *path);
KT_HOST_IMPORT("open_append") int32_t KtHostOpenAppend(const char *path);
KT_HOST_IMPORT("read") int32_t KtHostRead(int32_t file, void *buffer, int32_t count);
KT_HOST_IMPORT("write") int32_t KtHostWrite(int32_t file, const void *buffer, int32_t count);
KT_HOST_IMPORT("seek") int32_t KtHostSeek(int32_t file, int32_t offset, int32_t origin);
KT_HOST_IMPORT("close") int32_t KtHostClose(int32_t file);
KT_HOST_IMPORT("file_time") uint32_t KtHostFileTime(int32_t file);
KT_HOST_IMPORT("set_time") int32_t KtHostSetTime(const char *path, uint32_t seconds);
KT_HOST_IMPORT("exists") int32_t KtHostExists(const char *path);
KT_HOST_IMPORT("utc_offset") int32_t KtHostUtcOffset(uint32_t seconds);
}

namespace {

// The host's event loop is the scheduler: a step has nothing to give up.
void WasmYield() {}

void *WasmBlockAlloc(uint32_t size, uintptr_t *handle) {
    void *p = calloc(1, size);
    *handle = reinterpret_cast<uintptr_t>(p);
    return p;
}

void WasmBlockFree(void *block, uintptr_t) { free(block); }

}  // namespace

// In the order of PlatformTable: the clock, yield, memory, then the files.
const PlatformTable g_PlatDefault = {
    KtHostTick,     WasmYield,       WasmBlockAlloc, WasmBlockFree, KtHostOpenRead,
    KtHostCreate,   KtHostRead,      KtHostWrite,    KtHostSeek,    KtHostClose,
    KtHostLocalTime, KtHostOpenAppend, KtHostFileTime, KtHostSetTime, KtHostExists, KtHostUtcOffset,
};

PlatformTable g_Plat = g_PlatDefault;
