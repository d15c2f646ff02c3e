/* Opens card 0, prints what the board reports and one full read of its inputs, and closes. */
#include <stdio.h>

#include "TavikD.h"

int main(void) {
    int32_t values[8] = {0};
    const int32_t card = OpenDevice(0);
    if (card == -2) {
        printf("OpenDevice(0) = -2: the I/O server of card 0 could not be started\n");
        return 1;
    }
    /* Unlike -2, this does not return early: the server is running, so the read and CloseDevice
       below still take place. */
    if (card == -1) {
        printf("OpenDevice(0) = -1: the server runs, but no board has answered yet\n");
    } else {
        printf("OpenDevice(0) = %d: the board reports card address %d\n", (int)card, (int)card);
    }
    ReadAll(values);
    /* Each counter arrives as two elements, low part first: values[4] = 44 and values[5] = 1 print
       as 44 + 256 * 1 = 300. */
    printf(
        "ReadAll: digital inputs (raw) %d, card address + 1 %d, analog 1 %d, analog 2 %d, "
        "counter 1 %d, counter 2 %d\n",
        (int)values[0], (int)values[1], (int)values[2], (int)values[3],
        (int)(values[4] + 256 * values[5]), (int)(values[6] + 256 * values[7]));
    CloseDevice();
    return 0;
}
