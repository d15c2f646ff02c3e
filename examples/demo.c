/*
 * tavik-demo: a tour of one board through the 21 functions of libTavikD.
 *
 *     tavik-demo [CARD]        (CARD 0 to 3, default 0)
 *
 * Opens the card, runs a light along the digital outputs, ramps the analog outputs, reads the
 * inputs, analog inputs and counters, sets a debounce time, resets a counter and closes the card.
 * It says what it does at each step. Without hardware, plug a virtual board first:
 *
 *     slot=$(tavik-sim plug 0); tavik-demo 0; tavik-sim unplug $slot
 */
#include <TavikD.h>
#include <stdio.h>
#include <stdlib.h>

#include "demo_pause.h"

/* Long enough to see each step on a board or in the tavik-sim panel. */
#define STEP_MS 80

static void show_inputs(void) {
    const int32_t inputs = ReadAllDigital();
    printf("  digital inputs 1-5:");
    for (int channel = 1; channel <= 5; ++channel) {
        printf(" %d", ReadDigitalChannel(channel) ? 1 : 0);
    }
    printf("  (value %d)\n", (int)inputs);
}

int main(int argc, char** argv) {
    int card = 0;
    if (argc > 2 || (argc == 2 && (sscanf(argv[1], "%d", &card) != 1 || card < 0 || card > 3))) {
        fprintf(stderr, "usage: tavik-demo [CARD]   (CARD 0 to 3)\n");
        return 2;
    }

    printf("Opening card %d\n", card);
    const int32_t opened = OpenDevice(card);
    if (opened < 0) {
        fprintf(stderr, "tavik-demo: card %d cannot be used: %s\n", card,
                opened == -1 ? "no board answered (plug one: tavik-sim plug N)"
                             : "its I/O server could not be started");
        CloseDevice(); /* the server of a card without a board still runs */
        return 1;
    }
    printf("  the board reports card address %d\n", (int)opened);

    printf("Running light on the digital outputs 1 to 8 and back\n");
    ClearAllDigital();
    for (int channel = 1; channel <= 8; ++channel) {
        SetDigitalChannel(channel);
        pause_ms(STEP_MS);
        ClearDigitalChannel(channel);
    }
    for (int channel = 7; channel >= 1; --channel) {
        WriteAllDigital(1 << (channel - 1));
        pause_ms(STEP_MS);
    }
    printf("  all on, all off\n");
    SetAllDigital();
    pause_ms(4 * STEP_MS);
    ClearAllDigital();

    printf("Ramps on the analog outputs: 1 rises while 2 falls\n");
    for (int level = 0; level <= 255; level += 15) {
        OutputAllAnalog(level, 255 - level);
        pause_ms(STEP_MS / 2);
    }
    printf("  output 1 to 128, output 2 full, then output 1 off\n");
    OutputAnalogChannel(1, 128);
    SetAnalogChannel(2);
    pause_ms(4 * STEP_MS);
    ClearAnalogChannel(1);
    SetAllAnalog();
    pause_ms(4 * STEP_MS);
    ClearAllAnalog();

    printf("Reading the inputs\n");
    show_inputs();
    int32_t analog1 = 0;
    int32_t analog2 = 0;
    ReadAllAnalog(&analog1, &analog2);
    printf("  analog inputs: 1 = %d, 2 = %d (input 1 again: %d)\n", (int)analog1, (int)analog2,
           (int)ReadAnalogChannel(1));
    printf("  counters: 1 = %d, 2 = %d\n", (int)ReadCounter(1), (int)ReadCounter(2));

    int32_t all[8];
    ReadAll(all);
    printf("  one read of everything: raw inputs 0x%02X, card %d, analog %d %d, counters %d %d\n",
           (unsigned)all[0], (int)all[1] - 1, (int)all[2], (int)all[3],
           (int)(all[4] + 256 * all[5]), (int)(all[6] + 256 * all[7]));

    printf("Setting the debounce time of counter 1 to 100 ms and of counter 2 to 10 ms\n");
    SetCounterDebounceTime(1, 100);
    SetCounterDebounceTime(2, 10);

    printf("Resetting counter 2\n");
    ResetCounter(2);
    printf("  counter 2 now reads %d\n", (int)ReadCounter(2));

    printf("Closing the card\n");
    CloseDevice();
    return 0;
}
