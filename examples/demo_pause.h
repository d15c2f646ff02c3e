/* Waits about `ms` milliseconds; one implementation file per platform. */
#ifndef TAVIK_DEMO_PAUSE_H
#define TAVIK_DEMO_PAUSE_H

void pause_ms(long ms);

#endif
