// The serial component as the engine sees it: one table of its nine operations
// (bound to RVX32 by default; a test may put a scripted port in its place), and
// the character reader and writer the state handlers use.
#pragma once

#include <cstdint>

struct RvxImport {
    int32_t (*CTS)(int32_t port);
    int32_t (*GetChar)(int32_t port);
    int32_t (*GetBuffer)(int32_t port, char *buffer, int32_t count);
    int32_t (*PutChar)(int32_t port, int32_t byte);
    int32_t (*PutBuffer)(int32_t port, const char *buffer, int32_t count);
    int32_t (*RxFlush)(int32_t port);
    int32_t (*RxQue)(int32_t port);
    int32_t (*TxFlush)(int32_t port);
    int32_t (*TxQue)(int32_t port);
};

extern RvxImport g_Rvx;
extern const RvxImport g_RvxDefault;

// A byte 0..255; -100 when nothing is waiting; any other negative value is a read
// error for which the transfer has already been ended.
int32_t PortGetChar(int32_t port);

// 0 or more when the byte was handed on; a negative value is a write error for
// which the transfer has already been ended.
int32_t PortPutChar(int32_t port, int32_t byte);

// The same for count bytes in one block write: LastTxChar becomes the last of them.
int32_t PortPutBlock(int32_t port, const uint8_t *bytes, int32_t count);
