// The ZMODEM sender. Placeholder until it lands: ends at once.
#include "engine/engine.h"
#include "engine/zmodem.h"

void ZStartTx(int32_t, PortRecord &r) { ZArm(r); }
void ZSenderStep(int32_t port, PortRecord &, uint32_t) { ZEnd(port, KT_INTERNAL_ERROR); }
int32_t ZSenderWakeIn(int32_t, const PortRecord &, uint32_t) { return 0; }
