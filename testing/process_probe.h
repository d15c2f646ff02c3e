// The process's own figures and its server children, one implementation file per platform.
#pragma once

namespace tavik {

struct ProcessFigures {
    int open_descriptors = -1;
    long resident_kib = -1;
    int child_processes = -1;  // children of this process that have not been collected
    int mappings = -1;
};
ProcessFigures MeasureProcess();
// The running (not yet ended) server child of this process for `card`, newest first; -1 when none.
long FindServerChild(int card);
// Sends SIGKILL to `pid` and waits (bounded) until it has ended. False when it did not.
bool KillAndAwaitEnd(long pid, int bound_ms);

}  // namespace tavik
