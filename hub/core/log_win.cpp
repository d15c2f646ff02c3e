#include "log.h"

namespace tavik::hub {

// No journal on Windows: a service's standard error is plain text or nothing.
bool StderrIsJournal() {
    return false;
}

}  // namespace tavik::hub
