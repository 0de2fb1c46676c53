// Binds the import table to the RVX32 library linked with this one.
#include "port/port.h"
#include "rvx32.h"

const RvxImport g_RvxDefault = {
    rvxCTS, rvxGetChar, rvxGetBuffer, rvxPutChar, rvxPutBuffer, rvxRxFlush, rvxRxQue, rvxTxFlush, rvxTxQue,
};

RvxImport g_Rvx = g_RvxDefault;
