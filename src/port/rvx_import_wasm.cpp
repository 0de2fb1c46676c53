// Binds the import table to the JavaScript host: the nine serial operations are
// imports of the module "ktv32_line", answered from the host's queues of the
// port's line (bindings/js). They keep RVX32's meanings (rvx32.h): GetChar
// answers -100 when nothing waits, TxQue counts the bytes not yet taken by the
// line, and a negative answer from a read or write is the line's error.
#include "port/port.h"

#define KT_LINE_IMPORT(name) __attribute__((import_module("ktv32_line"), import_name(name)))

extern "C" {
KT_LINE_IMPORT("cts") int32_t KtLineCts(int32_t port);
KT_LINE_IMPORT("get_char") int32_t KtLineGetChar(int32_t port);
KT_LINE_IMPORT("get_buffer") int32_t KtLineGetBuffer(int32_t port, char *buffer, int32_t count);
KT_LINE_IMPORT("put_char") int32_t KtLinePutChar(int32_t port, int32_t byte);
KT_LINE_IMPORT("put_buffer") int32_t KtLinePutBuffer(int32_t port, const char *buffer, int32_t count);
KT_LINE_IMPORT("rx_flush") int32_t KtLineRxFlush(int32_t port);
KT_LINE_IMPORT("rx_que") int32_t KtLineRxQue(int32_t port);
KT_LINE_IMPORT("tx_flush") int32_t KtLineTxFlush(int32_t port);
KT_LINE_IMPORT("tx_que") int32_t KtLineTxQue(int32_t port);
}

const RvxImport g_RvxDefault = {
    KtLineCts,     KtLineGetChar, KtLineGetBuffer, KtLinePutChar, KtLinePutBuffer,
    KtLineRxFlush, KtLineRxQue,   KtLineTxFlush,   KtLineTxQue,
};

RvxImport g_Rvx = g_RvxDefault;
