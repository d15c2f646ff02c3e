/* Holds wine's desktop for a run of many short programs. The first window of a fresh wine
 * session starts the desktop process and waits a fixed time for it, which an emulated machine may
 * not meet: that program then has no display driver for its whole life. This program is started
 * again until one gets a window, says "desktop ready", and then keeps running (with the window),
 * so that the desktop process stays up and every later program finds it at once. */
#include <stdio.h>
#include <windows.h>

int main(void) {
    const HWND window = CreateWindowExA(0, "STATIC", "desktop holder", WS_OVERLAPPED, 0, 0, 10, 10,
                                        NULL, NULL, GetModuleHandleA(NULL), NULL);
    if (window == NULL) {
        printf("no window: error %lu\n", GetLastError());
        return 1;
    }
    printf("desktop ready\n");
    fflush(stdout);
    MSG message;
    while (GetMessageA(&message, NULL, 0, 0) > 0) DispatchMessageA(&message);
    return 0;
}
