// MQTT benchmark: tavik-hub with a virtual board and a mosquitto broker on loopback, both
// started here. Prints, with median and 99th percentile:
//   - from a publish on a set topic to the board receiving the output report;
//   - from an input change on the board to its message at a subscriber;
// and the commands per second the hub carries out from a burst, with every command checked to
// have reached the board and every state message to have arrived.
//
//   mqtt_bench [--poll-rate HZ] [--samples N] [--burst K] [--broker-nagle]
//
// Run it with a runtime directory of its own (the share blocks have fixed names and live in
// $XDG_RUNTIME_DIR), through testing/isolate.sh as the README shows.
// It needs mosquitto on PATH; tavik-hub and the I/O servers are taken from its own directory.
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "product_ids.h"
#include "virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
// The same number stands written out in kBase and picks the product id of the board plugged in by
// Main, so a change here has to be made there too.
constexpr int kCard = 0;
// The node part, "bench", has to match the --mqtt-node value given to the hub; with any other name
// the messages would fall outside the subscription and the wait for the card would time out.
const std::string kBase = "tavik/bench/card/0/";

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Tests the condition before the deadline, so one that already holds succeeds even with no time
// left. The pause between tests is at least 20 us and counts towards any time measured through
// this function.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Clock::time_point give_up = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// Binding with port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed again so that the program given the number can bind it. Any failure gives -1.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A completed connect is the whole test; nothing is sent, and the connection is dropped at
    // once.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Starts a program with its output in `log`; returns its process id, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    const pid_t pid = ::fork();
    // The parent leaves here, with the child's id or with -1 when fork failed; only the child goes
    // on.
    if (pid != 0) return pid;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. The message goes to the log if that could be opened, and
    // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
    // buffers. The parent still holds a valid id, so it notices only when a later wait runs out.
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

void Stop(pid_t pid) {
    // kill gives 0 and negative ids a wider meaning: 0 is the caller's own process group and -1 is
    // every process it may signal. A failed Spawn must therefore not get past this line.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Allows 500 waits of 10 ms, about 5 seconds, for an orderly exit before SIGKILL. Both ways
    // out reap the child, so no zombie is left.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// What the subscriber has received.
struct Inbox {
    // Guards the fields below, which the client's network thread writes while Main reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::string status;
    // The count tells a new message from an old one with the same payload, which input_payload
    // alone could not.
    long input_messages = 0;
    std::string input_payload;
    Clock::time_point input_at;
    long outputs_messages = 0;
    long all_messages = 0;
};

void OnMessage(mosquitto*, void* context, const mosquitto_message* message) {
    // Taken before the copies and the lock, so that waiting for Main to release the mutex does not
    // add to the measured latency.
    const Clock::time_point now = Clock::now();
    auto* inbox = static_cast<Inbox*>(context);
    const std::string topic = message->topic;
    // An empty message may come with a null payload, so the length is then forced to 0.
    const std::string payload(static_cast<const char*>(message->payload),
                              message->payload != nullptr ? message->payloadlen : 0);
    std::lock_guard lock(inbox->mutex);
    ++inbox->all_messages;
    if (topic == kBase + "status") {
        inbox->status = payload;
    } else if (topic == kBase + "input/1") {
        ++inbox->input_messages;
        inbox->input_payload = payload;
        inbox->input_at = now;
    } else if (topic == kBase + "outputs") {
        ++inbox->outputs_messages;
    }
    inbox->changed.notify_all();
}

// Takes the samples by value, so sorting them leaves the caller's order alone.
void PrintFigures(const char* what, std::vector<double> micros) {
    if (micros.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        // The index is the fraction of the count, rounded down: with 300 samples the median is
        // element 150 and the 99th percentile element 297. The min keeps a fraction of 1 inside
        // the vector.
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    std::printf("%-44s median %8.0f us   p99 %8.0f us   max %8.0f us   (%zu samples)\n", what,
                at(0.5), at(0.99), micros.back(), micros.size());
}

struct Run {
    int poll_hz = 50;
    int samples = 300;
    int burst = 2000;
    bool broker_nodelay = true;
};

int Main(const Run& run) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/tavik-mqtt-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    // The process id keeps runs side by side on separate buses. The name goes into the environment
    // before the hub is spawned, since a child inherits only what is set by then.
    const std::string bus_name = "TavikMqttBench-" + std::to_string(::getpid());
    ::setenv("TAVIK_SIM_BUS", bus_name.c_str(), 1);
    tavik::VirtualBus bus;
    if (!bus.Open(bus_name.c_str(), true)) {
        std::fprintf(stderr, "cannot open the virtual bus\n");
        return 1;
    }
    const int slot = bus.Plug(TAVIK_VENDOR_ID, tavik::BoardProductId(kCard));

    const int broker_port = FreePort();
    const bool nodelay = run.broker_nodelay;
    {
        // The enclosing block closes the stream, and so flushes the file, before the broker is
        // started to read it.
        std::ofstream config(dir + "/mosquitto.conf");
        // Started as root, mosquitto switches to an unprivileged user unless told otherwise, and
        // the directory made by mkdtemp is open to its owner alone.
        if (::getuid() == 0) config << "user root\n";
        // No cap on what the broker holds for the hub: a burst must not be dropped there.
        config << "listener " << broker_port << " 127.0.0.1\nallow_anonymous true\n"
               << "max_queued_messages 0\n"
               << (nodelay ? "set_tcp_nodelay true\n" : "");
    }
    const pid_t broker = Spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
    if (!WaitUntil([&] { return Listening(broker_port); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the broker did not start (%s/broker.log)\n", dir.c_str());
        Stop(broker);
        return 1;
    }
    char self[PATH_MAX] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    const ssize_t self_length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string bin =
        self_length > 0 ? std::filesystem::path(self).parent_path().string() : ".";
    // The broker is already listening here, so the port that FreePort finds for the hub cannot be
    // the broker's.
    const pid_t hub =
        Spawn({bin + "/tavik-hub", "--no-history", "--no-socket", "--state",
               dir + "/hub-state.json", "--port", std::to_string(FreePort()), "--poll-rate",
               std::to_string(run.poll_hz), "--no-mqtt-discovery", "--mqtt",
               "mqtt://127.0.0.1:" + std::to_string(broker_port), "--mqtt-node", "bench"},
              dir + "/hub.log");

    // The client keeps a pointer to this object, so it has to outlive the network thread, which is
    // stopped near the end of Main.
    Inbox inbox;
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new("tavik-mqtt-bench", true, &inbox);
    int failures = 0;
    // Besides reporting, this raises the count that makes the later stages skip their work and
    // keeps the log directory from being removed.
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s (logs in %s)\n", what, dir.c_str());
        ++failures;
    };
    if (client == nullptr) {
        fail("cannot make the MQTT client");
    } else {
        mosquitto_message_callback_set(client, OnMessage);
        // 0 lifts the limit on unacknowledged messages, so a burst is not held back to wait for
        // acknowledgements.
        mosquitto_max_inflight_messages_set(client, 0);
        // Without this, Nagle's algorithm could hold back small publishes and add its delay to the
        // figures.
        mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_connect(client, "127.0.0.1", broker_port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS ||
            mosquitto_subscribe(client, nullptr, (kBase + "#").c_str(), 1) != MOSQ_ERR_SUCCESS) {
            fail("cannot connect the MQTT client");
        }
    }
    // The condition runs with the mutex held, so it may read the inbox directly but must not lock
    // it again.
    auto wait_inbox = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        std::unique_lock lock(inbox.mutex);
        return inbox.changed.wait_for(lock, limit, done);
    };
    if (failures == 0 &&
        !wait_inbox([&] { return inbox.status == "open"; }, std::chrono::seconds(30))) {
        fail("the hub did not open the card");
    }
    auto board = [&] {
        tavik::BoardState state;
        bus.State(slot, state);
        return state;
    };
    auto reports_total = [&] {
        std::uint8_t last[1][tavik::kReportBytes];
        std::uint32_t total = 0;
        bus.Reports(slot, last, 1, &total);
        return total;
    };
    // Published at QoS 1 and not retained. True means that the client library accepted the
    // message, not that the broker or the hub has it.
    auto publish = [&](const std::string& leaf, const std::string& payload) {
        return mosquitto_publish(client, nullptr, (kBase + leaf).c_str(),
                                 static_cast<int>(payload.size()), payload.data(), 1,
                                 false) == MOSQ_ERR_SUCCESS;
    };

    std::string load = "unknown";
    if (std::ifstream loadavg("/proc/loadavg"); loadavg) std::getline(loadavg, load);
    std::printf("tavik-hub MQTT, broker on loopback, hub polling at %d Hz (load %s)\n", run.poll_hz,
                load.c_str());
    std::vector<double> command_us;
    for (int i = 0; failures == 0 && i < run.samples; ++i) {
        // Sends 170 and 85 in turn, which differ in all eight bits, so the value left by the
        // previous sample cannot satisfy the wait.
        const std::uint8_t value = (i % 2) != 0 ? 0x55 : 0xAA;
        const Clock::time_point start = Clock::now();
        if (!publish("outputs/set", std::to_string(value)) ||
            !WaitUntil([&] { return board().digital_outputs == value; }, std::chrono::seconds(5))) {
            fail("a command did not reach the board");
            break;
        }
        command_us.push_back(Micros(Clock::now() - start));
    }
    PrintFigures("publish on outputs/set -> board report", command_us);

    std::vector<double> input_us;
    // The fixed seed repeats the same sequence of pauses in each run; at 50 Hz they lie between 0
    // and 20000 us.
    std::mt19937 random(1);
    for (int i = 0; failures == 0 && i < run.samples; ++i) {
        // At a random point of the poll period, so that the figures are not locked to it.
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<int>(0, 1000000 / run.poll_hz)(random)));
        const bool on = (i % 2) == 0;
        long before = 0;
        {
            std::lock_guard lock(inbox.mutex);
            // Read before the input is changed, or a quick message could already be in the count
            // and the wait would miss it.
            before = inbox.input_messages;
        }
        const Clock::time_point start = Clock::now();
        bus.SetDigitalInputs(slot, on ? 0x10 : 0x00);  // raw bit 0x10 is input 1
        Clock::time_point arrived;
        if (!wait_inbox(
                [&] {
                    return inbox.input_messages > before &&
                           inbox.input_payload == (on ? "ON" : "OFF");
                },
                std::chrono::seconds(5))) {
            fail("an input change did not arrive");
            break;
        }
        {
            std::lock_guard lock(inbox.mutex);
            // Uses the callback's time stamp rather than the time Main woke up, which leaves
            // thread wake-up out of the figure.
            arrived = inbox.input_at;
        }
        input_us.push_back(Micros(arrived - start));
    }
    PrintFigures("input change -> message at a subscriber", input_us);

    if (failures == 0) {
        // The starting counts are taken before the first publish, so that the differences cover
        // the burst alone.
        const std::uint32_t reports_before = reports_total();
        long messages_before = 0;
        long all_before = 0;
        {
            std::lock_guard lock(inbox.mutex);
            messages_before = inbox.outputs_messages;
            all_before = inbox.all_messages;
        }
        // Each command changes the output byte, so each is one report and one state message.
        const std::uint8_t first = board().digital_outputs;
        const Clock::time_point start = Clock::now();
        std::uint8_t value = first;
        for (int i = 0; i < run.burst; ++i) {
            // Steps through 1 to 254 and round again. Starting from 85, command 169 sends 254,
            // command 170 sends 1, and command 2000 sends 53.
            value = static_cast<std::uint8_t>(value == 254 ? 1 : value + 1);
            if (!publish("outputs/set", std::to_string(value))) fail("a publish failed");
        }
        // Marks when the client library had accepted the burst; delivery may still be going on.
        const Clock::time_point published = Clock::now();
        const bool on_board = WaitUntil(
            [&] {
                // Unsigned subtraction gives the right difference even if the report counter wraps
                // during the burst.
                return reports_total() - reports_before >= static_cast<std::uint32_t>(run.burst);
            },
            std::chrono::seconds(120));
        const Clock::time_point carried = Clock::now();
        const bool all_messages =
            wait_inbox([&] { return inbox.outputs_messages - messages_before >= run.burst; },
                       std::chrono::seconds(30));
        const Clock::time_point messaged = Clock::now();
        // Read again after the waits, because a wait that timed out leaves fewer than the burst,
        // and the lines below print what really came.
        long messages = 0;
        long all = 0;
        {
            std::lock_guard lock(inbox.mutex);
            messages = inbox.outputs_messages - messages_before;
            all = inbox.all_messages - all_before;
        }
        const std::uint32_t reports = reports_total() - reports_before;
        std::printf("burst of %d commands (published in %.0f ms)\n", run.burst,
                    Micros(published - start) / 1000);
        std::printf("  carried out on the board   %6u of %d   %8.0f commands/s\n", reports,
                    run.burst, reports / std::chrono::duration<double>(carried - start).count());
        std::printf("  state messages received    %6ld of %d   %8.0f messages/s\n", messages,
                    run.burst, messages / std::chrono::duration<double>(messaged - start).count());
        std::printf("  messages on every topic    %6ld          %8.0f messages/s\n", all,
                    all / std::chrono::duration<double>(messaged - start).count());
        std::printf("  last value on the board    %u (sent %u)\n", board().digital_outputs, value);
        // The counts alone would not show commands carried out in the wrong order; comparing the
        // final byte with the last one sent checks how the burst ended.
        if (!on_board || !all_messages || board().digital_outputs != value)
            fail("loss in the burst");
    }

    if (client != nullptr) {
        // The disconnect has to come first: loop_stop without force waits for the network thread,
        // which ends once the client has disconnected. After that no callback can touch the inbox
        // or the freed client.
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }
    mosquitto_lib_cleanup();
    Stop(hub);
    Stop(broker);
    bus.Unplug(slot);
    bus.Close();
    tavik::VirtualBus::Remove(bus_name.c_str());
    // After a failure the directory stays, since the messages printed by fail point to the logs in
    // it.
    if (failures == 0) std::filesystem::remove_all(dir);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the following argument by advancing the loop's own index. The whole text must
        // be a number in range: "50x" stops at the x, an empty text reads as 0 and falls below the
        // minimum of 1, and an overflowing one is clamped by strtol and exceeds the maximum. A
        // rejected value leaves the default untouched.
        auto number = [&](int min, int max, int* out) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || value < min || value > max) return false;
            *out = static_cast<int>(value);
            return true;
        };
        // Starts false for every argument, so an unknown option ends in the usage text just as a
        // bad value does.
        bool ok = false;
        if (arg == "--poll-rate") ok = number(1, 1000, &run.poll_hz);
        if (arg == "--samples") ok = number(1, 100000, &run.samples);
        if (arg == "--burst") ok = number(1, 1000000, &run.burst);
        if (arg == "--broker-nagle") {
            run.broker_nodelay = false;  // the broker's default: Nagle's algorithm on
            ok = true;
        }
        if (!ok) {
            std::fprintf(stderr,
                         "usage: mqtt_bench [--poll-rate HZ] [--samples N] [--burst K] "
                         "[--broker-nagle]\n");
            // Exit status 2 means a wrong command line; a failed run gives 1.
            return 2;
        }
    }
    return Main(run);
}
