// Load and unload of the library as process attach and detach. The entry adds nothing of its own.
#include "TavikDM.h"

namespace {

__attribute__((constructor)) void ProcessAttach() {
    tavik::TavikDM::Load();
}
__attribute__((destructor)) void ProcessDetach() {
    tavik::TavikDM::Unload();
}

}  // namespace
