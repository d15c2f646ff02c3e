#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "tavik_console.h"

namespace tavik::console {
namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int signal_number) {
    if (g_stop == 0) g_stop = signal_number;
}

}  // namespace

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a pending sleep or write returns early
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(signal_number, &action, nullptr) != 0) perror("tavik: sigaction");
    }
    // Writing into a closed pipe (`tavik watch | head`) must not kill the tool before it has
    // stopped its servers; the write then fails with EPIPE instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) perror("tavik: sigaction");
}

int StopRequested() {
    return g_stop;
}

void ExitForStop(int stop) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(stop, &fallback, nullptr);
    raise(stop);
    _exit(128 + stop);
}

bool StdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void EnableTerminalSequences() {}

void Timestamp(char* out, std::size_t size) {
    struct timespec now {};
    struct tm local {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &local) == nullptr) {
        snprintf(out, size, "unknown");
        return;
    }
    const long offset_minutes = local.tm_gmtoff / 60;
    const long offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             now.tv_nsec / 1000000L, offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

}  // namespace tavik::console
