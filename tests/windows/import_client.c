/* A C application built the ordinary way: the public header and the import library. On i686 it
 * only links when the import library binds the stdcall callers to the DLL's plain names. Run
 * beside a TavikD.dll without servers, OpenDevice must return -2 and the reads 0. */
#include <stdio.h>

#include "TavikD.h"

int main(void) {
    int32_t values[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int32_t a1 = 1;
    int32_t a2 = 1;
    int failed = 0;
    const int32_t opened = OpenDevice(2);
    if (opened != -2) {
        printf("FAIL OpenDevice(2) without servers gave %d\n", (int)opened);
        failed = 1;
    }
    SetCounterDebounceTime(1, 100);
    ReadAll(values);
    ReadAllAnalog(&a1, &a2);
    for (int i = 0; i < 8; ++i) {
        if (values[i] != 0) failed = 1;
    }
    if (a1 != 0 || a2 != 0 || ReadDigitalChannel(1) != 0 || ReadCounter(2) != 0) failed = 1;
    CloseDevice();
    printf("%s import library client\n", failed ? "FAIL" : "ok  ");
    return failed;
}
