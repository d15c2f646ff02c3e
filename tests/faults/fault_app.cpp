// A small application for the fault tests: runs the steps given as arguments against the
// library and prints one line per result, so a test can play a second application, or one that
// ends without CloseDevice.
//
//   pid               print this process's id
//   open N            OpenDevice(N), prints the result
//   write V           WriteAllDigital(V)
//   analog A B        OutputAllAnalog(A, B)
//   read              ReadAll, prints the eight values
//   server N          prints the process id of the running server of card N it started, or -1
//   close             CloseDevice
//   sleep MS          sleeps
//   hold              prints "holding" and waits to be killed
// After the last step it returns from main without calling CloseDevice, as an application that
// forgets to would.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TavikD.h"
#include "process_probe.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        const auto next = [&]() -> long {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a number\n", step);
                std::exit(2);
            }
            return std::strtol(argv[++i], nullptr, 0);
        };
        if (std::strcmp(step, "pid") == 0) {
            std::printf("pid %d\n", static_cast<int>(getpid()));
        } else if (std::strcmp(step, "open") == 0) {
            const long card = next();
            std::printf("open %d\n", OpenDevice(static_cast<std::int32_t>(card)));
        } else if (std::strcmp(step, "write") == 0) {
            WriteAllDigital(static_cast<std::int32_t>(next()));
            std::printf("written\n");
        } else if (std::strcmp(step, "analog") == 0) {
            const long a = next();
            const long b = next();
            OutputAllAnalog(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
            std::printf("analog\n");
        } else if (std::strcmp(step, "read") == 0) {
            std::int32_t v[8];
            ReadAll(v);
            std::printf("read %d %d %d %d %d %d %d %d\n", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                        v[7]);
        } else if (std::strcmp(step, "server") == 0) {
            std::printf("server %ld\n", tavik::FindServerChild(static_cast<int>(next())));
        } else if (std::strcmp(step, "close") == 0) {
            CloseDevice();
            std::printf("closed\n");
        } else if (std::strcmp(step, "sleep") == 0) {
            usleep(static_cast<useconds_t>(next()) * 1000);
        } else if (std::strcmp(step, "hold") == 0) {
            std::printf("holding\n");
            for (;;) pause();
        } else {
            std::fprintf(stderr, "unknown step %s\n", step);
            return 2;
        }
    }
    return 0;
}
