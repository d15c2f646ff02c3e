#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace tavik::hub {

bool StderrIsJournal() {
    // "device:inode" of the stream the service manager connected; a child that inherited the
    // variable but not the stream writes plain lines.
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char extra = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2)
        return false;
    struct stat info {};
    return ::fstat(STDERR_FILENO, &info) == 0 &&
           static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

}  // namespace tavik::hub
