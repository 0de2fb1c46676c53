// Binds the import table to RVX32.dll on Windows. The nine operations are
// standard-call functions and the table holds plain C pointers, so each entry is
// a forwarder. KTV32.dll is linked against an import library that names them by
// ordinal only (win/RVX32-ordinals.def): a program that brings its own RVX32.dll
// with the same ordinals keeps working whatever that DLL calls them.
#include "port/port.h"
#include "rvx32.h"

namespace {

int32_t Cts(int32_t port) { return rvxCTS(port); }
int32_t GetChar(int32_t port) { return rvxGetChar(port); }
int32_t GetBuffer(int32_t port, char *buffer, int32_t count) { return rvxGetBuffer(port, buffer, count); }
int32_t PutChar(int32_t port, int32_t byte) { return rvxPutChar(port, byte); }
int32_t PutBuffer(int32_t port, const char *buffer, int32_t count) { return rvxPutBuffer(port, buffer, count); }
int32_t RxFlush(int32_t port) { return rvxRxFlush(port); }
int32_t RxQue(int32_t port) { return rvxRxQue(port); }
int32_t TxFlush(int32_t port) { return rvxTxFlush(port); }
int32_t TxQue(int32_t port) { return rvxTxQue(port); }

}  // namespace

const RvxImport g_RvxDefault = {
    Cts, GetChar, GetBuffer, PutChar, PutBuffer, RxFlush, RxQue, TxFlush, TxQue,
};

RvxImport g_Rvx = g_RvxDefault;
