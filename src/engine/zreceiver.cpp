// The ZMODEM receiver. Placeholder until it lands: ends at once.
#include "engine/engine.h"
#include "engine/zmodem.h"

void ZStartRx(int32_t, PortRecord &r) { ZArm(r); }
void ZReceiverStep(int32_t port, PortRecord &, uint32_t) { ZEnd(port, KT_INTERNAL_ERROR); }
int32_t ZReceiverWakeIn(int32_t, const PortRecord &, uint32_t) { return 0; }
