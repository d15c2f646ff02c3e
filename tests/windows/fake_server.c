/* Stands in for a server program that the library starts: with TAVIK_FAKE_SERVER=quit it ends at
 * once, with "hang" it runs for a minute without ever touching its share block. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(void) {
    const char* mode = getenv("TAVIK_FAKE_SERVER");
    if (mode != NULL && strcmp(mode, "hang") == 0) Sleep(60000);
    return 0;
}
