/* An application written as old ones were: C, the public header, an import library, no binding
 * at run time. Built twice for i686: linked with the import library, which imports by name, and
 * with one that imports by ordinal only. Run beside TavikD.dll and the servers with a board at
 * card 0 whose inputs the caller set (raw 0x91, analog 12 and 250, counters 4660 and 65281): it
 * reads them back, then leaves outputs for the caller to find on the board (digital 0xA5, analog
 * 11 and 22, debounce 50 and 4, counter 2 reset). Exit status 0 when every check passed. */
#include <stdio.h>
#include <string.h>

#include "TavikD.h"

static int failed;

static void check(int passed, const char* what, long got) {
    if (passed) {
        printf("ok   %s\n", what);
    } else {
        printf("FAIL %s: got %ld\n", what, got);
        ++failed;
    }
}

int main(void) {
    static const int32_t expected_all[8] = {0x91, 1, 12, 250, 0x34, 0x12, 0x01, 0xFF};
    int32_t all[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t a1 = -1;
    int32_t a2 = -1;
    int32_t got;

    got = OpenDevice(0);
    check(got == 0, "OpenDevice(0) is 0", got);
    got = ReadAllDigital();
    check(got == 21, "ReadAllDigital is 21 (inputs 1, 3 and 5)", got);
    got = ReadDigitalChannel(3);
    check(got == 1, "ReadDigitalChannel(3) is 1", got);
    got = ReadDigitalChannel(2);
    check(got == 0, "ReadDigitalChannel(2) is 0", got);
    got = ReadAnalogChannel(1);
    check(got == 12, "ReadAnalogChannel(1) is 12", got);
    ReadAllAnalog(&a1, &a2);
    check(a1 == 12 && a2 == 250, "ReadAllAnalog gives 12 and 250", (long)a1 * 1000 + a2);
    got = ReadCounter(1);
    check(got == 4660, "ReadCounter(1) is 4660", got);
    ReadAll(all);
    check(memcmp(all, expected_all, sizeof all) == 0, "ReadAll gives 91 01 0C FA 34 12 01 FF (hex)",
          all[0]);

    WriteAllDigital(0xA5);
    OutputAllAnalog(11, 22);
    SetCounterDebounceTime(1, 345);
    ResetCounter(2);
    got = ReadCounter(2);
    check(got == 0, "ReadCounter(2) is 0 after ResetCounter(2)", got);
    CloseDevice();
    printf("legacy client: %d failed\n", failed);
    return failed != 0;
}
