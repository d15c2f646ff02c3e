/* A program built against an installed libTavikD: opens the card given, writes the digital
 * outputs given, reads the analog inputs and prints what it saw. */
#include <TavikD.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer CARD OUTPUTS\n");
        return 2;
    }
    const int card = atoi(argv[1]);
    const int32_t opened = OpenDevice(card);
    if (opened < 0) {
        fprintf(stderr, "consumer: OpenDevice(%d) gave %d\n", card, (int)opened);
        CloseDevice();
        return 1;
    }
    WriteAllDigital((int32_t)strtol(argv[2], NULL, 0));
    int32_t analog1 = -1;
    int32_t analog2 = -1;
    ReadAllAnalog(&analog1, &analog2);
    printf("card %d analog %d %d\n", (int)opened, (int)analog1, (int)analog2);
    CloseDevice();
    return 0;
}
