/* An application that defines the short names it uses for itself as macros before
 * it includes the two headers: nothing the headers declare may be one of them.
 * That it compiles (as C and as C++) is most of the test; it then drives one
 * state by its prefixed name. */
#define IDLE !
#define TX_BEGIN !
#define TX_OPEN !
#define TX_AWAIT_START !
#define TX_AWAIT_ACK !
#define TX_SEND_EOT !
#define RX_BEGIN !
#define RX_SEND_NCG !
#define RX_AWAIT_FIRST !
#define RX_STORE !
#define RX_VERIFY !
#define SOH !
#define STX !
#define EOT !
#define ACK !
#define NAK !
#define CAN !
#define OK !
#define ERROR !
#define TIMEOUT !
#define HOLD !
#define STATE !
#define RANGE !
#define LINE !
#define BAUD !
#define PARITY !
#define DEBUG !
#define VERSION !
#define BUILD !
#define API !
#define CALL !
#define TRUE !
#define FALSE !

#include <stdio.h>

#include <ktv32.h>
#include <rvx32.h>

int main(void) {
    char line[81];
    int32_t state;
    if (ktAcquire(0, 0) != KT_OK || rvxLink(0, 1) != 0) return 1;
    if (ktStartRx(0, "", 'C', 1) != 1) return 1;
    state = ktDriver(0);
    ktAbort(0);
    while (ktGetMessage(0, line, (int32_t)sizeof line) == 1) puts(line);
    ktRelease();
    rvxClose(0);
    rvxClose(1);
    if (state != KT_RX_OPEN || KT_TX_AWAIT_ACK != 213 || KT_IDLE != 0) {
        printf("state %ld after the first step\n", (long)state);
        return 1;
    }
    return 0;
}
