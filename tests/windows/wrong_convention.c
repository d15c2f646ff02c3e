/* The control for stack_probe: a DLL with TavikD.dll's export table in which ReadCounter lacks
 * __stdcall, as the library would be if one definition lost it. The library's build refuses to
 * link that (--disable-stdcall-fixup); this one is linked with the fixup on, so the export binds
 * to the cdecl function, which returns without taking its argument off the caller's stack.
 * stack_probe --calls-only must report ReadCounter, and only ReadCounter. */
#include <stdint.h>

#define CALL __stdcall

int32_t CALL OpenDevice(int32_t card) {
    return card;
}
void CALL CloseDevice(void) {}
void CALL WriteAllDigital(int32_t value) {
    (void)value;
}
void CALL ClearAllDigital(void) {}
void CALL SetAllDigital(void) {}
void CALL SetDigitalChannel(int32_t channel) {
    (void)channel;
}
void CALL ClearDigitalChannel(int32_t channel) {
    (void)channel;
}
int32_t CALL ReadDigitalChannel(int32_t channel) {
    return channel != 0;
}
int32_t CALL ReadAllDigital(void) {
    return 0;
}
void CALL OutputAnalogChannel(int32_t channel, int32_t value) {
    (void)channel, (void)value;
}
void CALL OutputAllAnalog(int32_t value1, int32_t value2) {
    (void)value1, (void)value2;
}
void CALL SetAnalogChannel(int32_t channel) {
    (void)channel;
}
void CALL SetAllAnalog(void) {}
void CALL ClearAnalogChannel(int32_t channel) {
    (void)channel;
}
void CALL ClearAllAnalog(void) {}
int32_t CALL ReadAnalogChannel(int32_t channel) {
    return channel;
}
void CALL ReadAllAnalog(int32_t* value1, int32_t* value2) {
    *value1 = *value2 = 0;
}
void CALL ResetCounter(int32_t counter) {
    (void)counter;
}
void CALL SetCounterDebounceTime(int32_t counter, int32_t time) {
    (void)counter, (void)time;
}
void CALL ReadAll(int32_t* values) {
    values[0] = 0;
}

/* The fault: the default (cdecl) convention. */
int32_t ReadCounter(int32_t counter) {
    return counter;
}
