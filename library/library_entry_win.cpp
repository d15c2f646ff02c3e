// Load and unload of the library as process attach and detach. The entry adds nothing of its own.
#include <windows.h>

#include "TavikDM.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // No thread notifications are needed; failing here only costs an optimisation.
            (void)DisableThreadLibraryCalls(instance);
            tavik::TavikDM::Load();
            break;
        case DLL_PROCESS_DETACH:
            tavik::TavikDM::Unload();
            break;
        default:
            break;
    }
    return TRUE;
}
