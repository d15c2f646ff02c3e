#include <errno.h>
#include <time.h>

#include "demo_pause.h"

void pause_ms(long ms) {
    struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        /* interrupted by a signal: sleep the rest */
    }
}
