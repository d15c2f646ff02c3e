/* Stands in for a server program that the library starts, by TAVIK_FAKE_SERVER:
 *   quit   ends at once without touching its share block;
 *   hang   runs for a minute without touching its share block;
 *   serve  a server with nothing beyond the block's protocol: it claims the prepared block and
 *          acknowledges one command per 10 ms tick, reads nothing from a board (its inputs stay
 *          0), never sets the answer signal and has no doorbell; cmdQuit ends it.
 * The card address is the digit in its file name (TavikE<n>.exe). */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

enum { kCommandWord = 0, kServerMark = 18, kLibraryMark = 19, kQuit = 10 };
static const LONG kPrepareValue = 0x50524550;
static const LONG kClaimValue = 0x434C4D44;

static int CardFromFileName(void) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
    if (length == 0 || length >= sizeof path) return -1;
    const char* name = strrchr(path, '\\');
    name = name != NULL ? name + 1 : path;
    if (strncmp(name, "TavikE", 6) != 0 || name[6] < '0' || name[6] > '3') return -1;
    return name[6] - '0';
}

static int Serve(void) {
    const int card = CardFromFileName();
    if (card < 0) return 3;
    char block_name[] = "ShareTavikData0";
    block_name[14] = (char)('0' + card);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 100, block_name);
    if (mapping == NULL) return 2;
    volatile LONG* words = (volatile LONG*)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 100);
    if (words == NULL) {
        CloseHandle(mapping);
        return 2;
    }
    int status = 0;
    if (words[kLibraryMark] != kPrepareValue || words[kServerMark] == kClaimValue) {
        status = 1;
    } else {
        InterlockedExchange(&words[kServerMark], kClaimValue);
        /* At most a minute: the library's CloseDevice normally ends it sooner. */
        for (int tick = 0; tick < 6000; ++tick) {
            const LONG command = InterlockedCompareExchange(&words[kCommandWord], 0, 0);
            if (command != 0) {
                InterlockedCompareExchange(&words[kCommandWord], 0, command);
                if (command == kQuit) break;
            }
            Sleep(10);
        }
    }
    UnmapViewOfFile((LPCVOID)words);
    CloseHandle(mapping);
    return status;
}

int main(void) {
    const char* mode = getenv("TAVIK_FAKE_SERVER");
    if (mode != NULL && strcmp(mode, "hang") == 0) Sleep(60000);
    if (mode != NULL && strcmp(mode, "serve") == 0) return Serve();
    return 0;
}
