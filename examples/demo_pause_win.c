/*
 * Implements the demo's pause with the Win32 Sleep call, in milliseconds.
 */
#include <windows.h>

#include "demo_pause.h"

void pause_ms(long ms) {
    Sleep((DWORD)ms);
}
