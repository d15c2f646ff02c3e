// hub_bench: figures of tavik-hub with four virtual boards polled at 50 Hz (Linux; a program
// that prints figures, not a test). Beside the hub, in the same run and on the same machine:
//  - the floor: a program that does the same reads with the fewest library calls (per poll and
//    card, OpenDevice to make the card current and ReadAll), on four boards of its own;
//  - a process that does nothing but wake every 10 ms.
// It prints, three times over, CPU time per second of wall (10 ms/s is 1 % of one core) of each
// of them and of their servers, with inputs still and with every input moving, and the hub's
// share against the floor's; then the cost of 100 event-stream clients, the delay from an input
// change to its event, from a POST to the board's report, the recording rate, and a CSV export
// of one hour of four cards.
// Usage: hub_bench [--seconds N] [--samples N] [--runs N] [--clients N] [--stream-writes N]
//        (tavik-hub is looked for beside this program)
#include <TavikD.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "product_ids.h"
#include "recorder.h"
#include "virtual_bus.h"

// Both spawns build on this environment: HubProcess hands it over as it stands, SpawnSelf copies
// it with replacements. The setenv calls in main must therefore have left the hub's values in
// place before a hub is started.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tavik::VirtualBus;

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string ProgramDir() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// CPU time of a process, in seconds: the sum of its threads' run times in ns from
// /proc/PID/task/*/schedstat (the clock-tick counts of /proc/PID/stat are too coarse for a few
// ms per second). Threads that have ended are not counted; the processes measured keep theirs.
double ProcessCpuSeconds(pid_t pid) {
    // A process that is gone sets `error` and gives an empty listing, so the result is 0 and
    // nothing is thrown; a thread whose schedstat can't be read adds nothing.
    double ns = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double run_ns = 0;
        if (stat >> run_ns) ns += run_ns;
    }
    return ns / 1e9;
}

// Lists direct children only, by reading the parent's pid out of every /proc/PID/stat. Zombies are
// left out, so a server that has ended but was not yet reaped does not count as one to measure.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only entries made up of digits are processes; this also lets stoi below run on digits
        // alone.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field is the command name in parentheses, which may itself hold spaces or a
        // ')'. Searching from the end finds the true close: in "12 (a) b) S 7" the text from close
        // + 2 on is "S 7", so state is S and ppid is 7.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && state != 'Z') children.push_back(std::stoi(name));
    }
    return children;
}

// The machine's load average and how many processes run, from /proc/loadavg.
std::string LoadLine() {
    std::ifstream file("/proc/loadavg");
    std::string a, b, c, running;
    if (!(file >> a >> b >> c >> running)) return "load unknown";
    return "load average " + a + " " + b + " " + c + ", running/all " + running;
}

struct Percentiles {
    double min = 0, median = 0, p99 = 0, max = 0;
};

// Takes its own copy, since it sorts. No values give all zeros. Figures are picked by index
// without interpolation: of 200 values the median is index 100, the upper of the two middle ones,
// and p99 is index 198, the second largest. With a handful of runs p99 equals max.
Percentiles Summarize(std::vector<double> values) {
    Percentiles p;
    if (values.empty()) return p;
    std::sort(values.begin(), values.end());
    p.min = values.front();
    p.median = values[values.size() / 2];
    p.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    p.max = values.back();
    return p;
}

// Every request over TCP needs the hub's token: the bench gives each hub this one.
const char kToken[] = "b3e7c1a95d2f48e6a0c4b7d9e1f3a5c7b3e7c1a95d2f48e6a0c4b7d9e1f3a5c7";

std::unique_ptr<httplib::Client> NewClient(int port) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_bearer_token_auth(kToken);
    return client;
}

// Owns one running hub: the constructor returns only when the hub answers over HTTP, and the
// destructor ends it. The spawned pid and the client share that lifetime, so references from
// client() must not outlive the object.
class HubProcess {
  public:
    HubProcess(const std::string& dir, int port, const std::string& history,
               std::vector<std::string> extra) {
        std::vector<std::string> args = {ProgramDir() + "/tavik-hub",
                                         "--port",
                                         std::to_string(port),
                                         "--no-socket",
                                         "--token-file",
                                         dir + "/token",
                                         "--config",
                                         "/dev/null",
                                         "--history",
                                         history};
        args.insert(args.end(), extra.begin(), extra.end());
        {
            // The token file has to exist before the spawn, because its path is on the hub's
            // command line. The size less one leaves out the terminating zero, so the file holds
            // just the characters that the clients send.
            const std::string token_file = dir + "/token";
            const int fd = open(token_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 ||
                write(fd, kToken, sizeof kToken - 1) != static_cast<ssize_t>(sizeof kToken - 1)) {
                std::perror(token_file.c_str());
                std::exit(1);
            }
            close(fd);
        }
        // argv points into the strings of `args`, so `args` must not change or go away between
        // here and the spawn. The list ends in a null pointer, as exec requires.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = dir + "/hub.log";
        // The hub's standard error is appended to the log, so a second hub in the same directory
        // adds to the first one's messages instead of wiping them.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::perror("tavik-hub");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        client_ = NewClient(port);
        client_->set_read_timeout(30);
        // Up to 200 tries with 50 ms between them, so about 10 s when connections are refused at
        // once. Any HTTP answer ends the wait, whatever its status; readiness of the cards is a
        // separate check in main.
        for (int i = 0; i < 200; ++i) {
            if (auto r = client_->Get("/api/cards")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "tavik-hub did not answer; see %s\n", log.c_str());
        std::exit(1);
    }
    // Waits without a limit until the hub has exited, so whatever follows the object's scope runs
    // with the hub gone and its process reaped.
    ~HubProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    httplib::Client& client() { return *client_; }

  private:
    pid_t pid_ = -1;
    std::unique_ptr<httplib::Client> client_;
};

// Follows /api/events and hands every card state to `on_state` with its arrival time.
class EventFollower {
  public:
    EventFollower(int port) : client_("127.0.0.1", port) {
        client_.set_bearer_token_auth(kToken);
        client_.set_read_timeout(60);
        // Started in the constructor's body and not in the initializer list, because the thread
        // uses stop_, mutex_, arrived_ and states_, which are declared after thread_ and would not
        // exist yet. The constructor does not wait for the stream to be connected.
        thread_ = std::thread([this] {
            std::string text;
            client_.Get("/api/events", [&](const char* data, std::size_t size) {
                // Taken before any parsing, so the follower's own work stays out of the measured
                // delay. Events that arrive in one piece share this time.
                const auto now = Clock::now();
                text.append(data, size);
                std::size_t end;
                // Pieces of the stream may be cut anywhere, so text is gathered until a blank line
                // closes an event. What follows the last blank line stays in `text` for the next
                // call.
                while ((end = text.find("\n\n")) != std::string::npos) {
                    const std::string event = text.substr(0, end);
                    text.erase(0, end + 2);
                    const std::size_t at = event.find("data: ");
                    // An event without data, such as a comment line that keeps the connection
                    // alive, carries no state and is skipped; so is data that does not parse.
                    if (at == std::string::npos) continue;
                    auto json = nlohmann::json::parse(event.substr(at + 6), nullptr, false);
                    if (json.is_discarded()) continue;
                    std::lock_guard lock(mutex_);
                    states_.push_back({now, json["state"]});
                    arrived_.notify_all();
                }
                // Returning false makes the client give up the request, which ends Get and with it
                // the thread.
                return !stop_;
            });
        });
    }
    // The flag is set first, then stop() breaks off a read that may be waiting for data; without
    // it the join could last until the read timeout.
    ~EventFollower() {
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    // Waits for a state of `card` whose analog input 1 is `level`; its arrival time.
    std::optional<Clock::time_point> WaitAnalog(int card, int level, Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        // The deadline is fixed once, so wakeups for other cards or levels don't extend the wait.
        // On timeout the result is empty.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto& [time, state] : states_) {
                if (state["card"] == card && state["inputs"]["analog"][0] == level) {
                    // `time` refers into states_, so it is copied before the clear. The clear
                    // drops every stored state, not just the matching one; a caller waits for one
                    // change at a time.
                    const auto found = time;
                    states_.clear();
                    return found;
                }
            }
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
        }
    }
    // Called before a new change is made, so that a state kept from an earlier one can't be taken
    // for its event.
    void Clear() {
        std::lock_guard lock(mutex_);
        states_.clear();
    }

  private:
    httplib::Client client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<Clock::time_point, nlohmann::json>> states_;
};

// Writes one hour of four cards at 50 Hz, every sample changed, into a history database. A busy
// hour besides: the first analog input a ramp, the second jittering by a step, a counter
// running, a digital input toggling every half second.
std::int64_t MakeHour(const std::string& path, std::int64_t start_ms, bool busy = false) {
    tavik::hub::RecorderConfig config;
    config.path = path;
    config.max_age_ms = 1LL << 50;
    config.max_bytes = 1LL << 40;
    config.max_queued = 1 << 22;
    config.downsample.clear();  // the hour long past stays whole
    tavik::hub::Recorder recorder(config);
    if (!recorder.Open()) {
        std::fprintf(stderr, "history: %s\n", recorder.Problem().c_str());
        std::exit(1);
    }
    std::int64_t count = 0;
    for (int tick = 0; tick < 50 * 3600; ++tick) {
        for (int card = 0; card < 4; ++card) {
            tavik::hub::CardState state;
            state.card = card;
            state.time_ms = start_ms + tick * 20;
            state.inputs.analog = {static_cast<std::uint8_t>(tick),
                                   static_cast<std::uint8_t>(busy ? 100 + tick % 3 : card)};
            state.inputs.counters = {static_cast<std::uint16_t>(tick), 0};
            if (busy) state.inputs.digital = static_cast<std::uint8_t>(tick / 25 % 2);
            recorder.OnCardEvent(tavik::hub::CardEvent{state, tavik::hub::kChangedInputs});
            ++count;
        }
        if (tick % 5000 == 0) recorder.Flush();
    }
    recorder.Flush();
    recorder.Close();
    return count;
}

// Bytes of the pages a history database uses (the free ones left out), and its samples.
std::pair<std::int64_t, std::int64_t> HistorySize(const std::string& path) {
    sqlite3* db = nullptr;
    std::int64_t values[4] = {};
    const char* queries[] = {"PRAGMA page_count", "PRAGMA freelist_count", "PRAGMA page_size",
                             "SELECT count(*) FROM samples"};
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        for (int i = 0; i < 4; ++i) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, queries[i], -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW) {
                values[i] = sqlite3_column_int64(statement, 0);
            }
            sqlite3_finalize(statement);
        }
    }
    sqlite3_close(db);
    return {(values[0] - values[1]) * values[2], values[3]};
}

// A copy of the history at `from` thinned to what each `interval_ms` held, as the hub does
// once samples are old enough; its size.
std::pair<std::int64_t, std::int64_t> ThinnedSize(const std::string& from, const std::string& to,
                                                  std::int64_t interval_ms, std::int64_t now_ms) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    tavik::hub::RecorderConfig config;
    config.path = to;
    config.max_age_ms = 1LL << 50;
    config.max_bytes = 1LL << 40;
    config.downsample = {{1, interval_ms}};
    config.clock = [now_ms] { return now_ms; };
    {
        tavik::hub::Recorder recorder(config);
        if (!recorder.Open()) {
            std::fprintf(stderr, "history: %s\n", recorder.Problem().c_str());
            std::exit(1);
        }
        recorder.Flush();  // thins all there is before it answers
    }
    return HistorySize(to);
}

// The floor of an export: the same rows read from the database and written as the same CSV
// lines, in this process, with no HTTP.
std::pair<double, std::size_t> CsvFloor(const std::string& path, std::int64_t from_ms,
                                        std::int64_t to_ms) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    std::string out;
    std::size_t lines = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT time_ms, card, digital_inputs, analog1, analog2, counter1, "
                               "counter2, digital_outputs, analog_out1, analog_out2 FROM samples "
                               "WHERE time_ms >= ?1 AND time_ms <= ?2 ORDER BY time_ms, rowid",
                               -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(statement, 1, from_ms);
            sqlite3_bind_int64(statement, 2, to_ms);
            tavik::hub::TimeFormatter times;
            while (sqlite3_step(statement) == SQLITE_ROW) {
                out += times.Format(sqlite3_column_int64(statement, 0));
                for (int i = 1; i < 10; ++i) {
                    char digits[16];
                    out += ',';
                    out.append(digits, std::to_chars(digits, digits + sizeof digits,
                                                     sqlite3_column_int(statement, i))
                                           .ptr);
                }
                out += '\n';
                ++lines;
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return {Millis(Clock::now() - start) / 1000, lines};
}

// A helper process: this program again in another role, with `env` added to its environment
// and its standard error into `log`.
pid_t SpawnSelf(const std::vector<std::string>& role, const std::vector<std::string>& env,
                const std::string& log) {
    std::vector<std::string> args = {ProgramDir() + "/hub_bench"};
    args.insert(args.end(), role.begin(), role.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Names are compared up to and including the '=', so "XDG_RUNTIME_DIR=/x" replaces the
        // inherited XDG_RUNTIME_DIR but not a longer name that merely starts the same. Dropping
        // the inherited entry leaves one value per name, so the child's lookup can't find the old
        // one.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
            return entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
        });
        if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("hub_bench");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the process has ended. The helpers leave their loops on SIGTERM, so this lasts
// about one of their periods.
void EndProcess(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Written by the signal handler and polled by the loops of the helper roles; volatile sig_atomic_t
// is the type that the language allows a handler to store to.
volatile sig_atomic_t g_stop = 0;

// Replaces the default action of SIGTERM, which would kill the process on the spot: with the flag
// the loop finishes its pass, and FloorMain gets to CloseDevice.
void StopOnTerm() {
    struct sigaction action {};
    action.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &action, nullptr);
}

// The floor: what the hub's polling needs of the library and nothing more. Every card is made
// current and read once per poll (one card alone stays current). Ends on SIGTERM.
int FloorMain(int cards, int hz) {
    StopOnTerm();
    for (int card = 0; card < cards; ++card) {
        // Each card gets up to 100 tries, 50 ms apart, so a board or server that is slow to come
        // up is waited for about 5 s. A stop request ends the wait early.
        int tries = 0;
        while (OpenDevice(card) < 0 && ++tries < 100 && !g_stop) usleep(50000);
    }
    const auto period = std::chrono::microseconds(1000000 / hz);
    auto next = Clock::now();
    std::int32_t values[8];
    while (!g_stop) {
        for (int card = 0; card < cards; ++card) {
            // OpenDevice is what makes a card current for the ReadAll after it, so with four cards
            // one poll is eight library calls.
            if (cards > 1) (void)OpenDevice(card);
            ReadAll(values);
        }
        next += period;
        // After an overrun the missed polls are dropped, not made up in a burst: if next is 120 ms
        // and it is already 135 ms, the next poll comes at 155 ms.
        if (next < Clock::now()) next = Clock::now() + period;
        std::this_thread::sleep_until(next);
    }
    CloseDevice();
    return 0;
}

// The reference: a process that wakes every 10 ms and does nothing else.
int TickMain() {
    StopOnTerm();
    auto next = Clock::now();
    while (!g_stop) {
        // Advances from the planned time and not from the time of waking, so lateness doesn't add
        // up and the rate stays at 100 wakes a second.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    return 0;
}

// CPU time of a process and of its children (its servers), in ms.
struct CpuSample {
    double self_ms = 0;
    double children_ms = 0;
};

CpuSample SampleCpu(pid_t pid, const std::vector<pid_t>& children) {
    CpuSample sample;
    sample.self_ms = 1000 * ProcessCpuSeconds(pid);
    for (pid_t child : children) sample.children_ms += 1000 * ProcessCpuSeconds(child);
    return sample;
}

// Event-stream clients held open on raw sockets, read by one thread: their cost lands on the
// hub, not on a thread per client here.
class StreamClients {
  public:
    StreamClients(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The hub holds at most 8 streams per address: the clients come from 127.0.0.2,
            // .3 and on, 8 from each.
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i / 8));
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                close(fd);
                continue;
            }
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (fd >= 0) close(fd);
                continue;
            }
            const std::string request =
                "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAuthorization: Bearer " + kToken + "\r\nAccept: text/event-stream\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        thread_ = std::thread([this] { Drain(); });
    }
    ~StreamClients() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    // Clients whose stream was accepted (status 200), and those turned away.
    int Accepted() const { return accepted_; }
    int Refused() const { return refused_; }
    long long Bytes() const { return bytes_; }

  private:
    void Drain() {
        std::vector<pollfd> items;
        for (int fd : fds_) items.push_back({fd, POLLIN, 0});
        std::vector<bool> judged(fds_.size(), false);
        char buffer[16384];
        while (!stop_) {
            // The 100 ms timeout bounds how long the destructor waits for stop_ to be noticed when
            // no data comes.
            if (poll(items.data(), items.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if ((items[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = recv(items[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    // poll ignores negative descriptors. Only the copy in `items` is changed; fds_
                    // keeps the number, and the destructor closes it.
                    items[i].fd = -1;  // closed: no longer watched
                    continue;
                }
                // The data is counted and thrown away; reading it keeps the socket buffers from
                // filling and holding up the hub's writes.
                bytes_ += n;
                if (!judged[i]) {
                    // Only the first piece received holds the status line, so each stream is
                    // judged once, on that piece.
                    judged[i] = true;
                    if (std::strncmp(buffer, "HTTP/1.1 200", 12) == 0)
                        ++accepted_;
                    else
                        ++refused_;
                }
            }
        }
    }

    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> refused_{0};
    std::atomic<long long> bytes_{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--floor") == 0) return FloorMain(4, 50);
    if (argc >= 2 && std::strcmp(argv[1], "--tick") == 0) return TickMain();
    int seconds = 10;
    int samples = 200;
    int runs = 3;
    int clients = 100;
    std::vector<std::string> hub_options;  // passed on to the hub under test
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--stream-writes") == 0)
            hub_options = {"--stream-writes", argv[i + 1]};
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(10, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--clients") == 0) clients = std::max(1, std::atoi(argv[i + 1]));
    }
    signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/tavik-hub-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string bus_name = "TavikHubBench-" + std::to_string(getpid());
    const std::string floor_bus_name = "TavikHubBenchFloor-" + std::to_string(getpid());
    const std::string floor_dir = dir + "/floor";
    std::filesystem::create_directory(floor_dir);
    std::filesystem::permissions(floor_dir, std::filesystem::perms::owner_all);
    setenv("TAVIK_SIM_BUS", bus_name.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_STATE_HOME", dir.c_str(), 1);

    // The hub's boards, and the floor's on a bus and in a runtime directory of its own (its
    // share blocks and doorbells are its own, so the two never meet).
    VirtualBus bus;
    VirtualBus floor_bus;
    setenv("XDG_RUNTIME_DIR", floor_dir.c_str(), 1);
    setenv("TAVIK_SIM_BUS", floor_bus_name.c_str(), 1);
    const bool floor_bus_open = floor_bus.Open(true);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("TAVIK_SIM_BUS", bus_name.c_str(), 1);
    if (!bus.Open(true) || !floor_bus_open) {
        std::fprintf(stderr, "cannot create the virtual buses\n");
        return 1;
    }
    int slots[4];
    int floor_slots[4];
    for (int card = 0; card < 4; ++card) {
        slots[card] = bus.Plug(TAVIK_VENDOR_ID, tavik::BoardProductId(card));
        floor_slots[card] = floor_bus.Plug(TAVIK_VENDOR_ID, tavik::BoardProductId(card));
    }

    // Below the ephemeral range, where the benchmark's own client connections land.
    const int port = 20000 + getpid() % 10000;
    std::printf(
        "tavik-hub benchmark: four virtual boards, 50 Hz polls, %d s per phase, %d runs; %u "
        "cores\n",
        seconds, runs, std::thread::hardware_concurrency());
    std::printf("machine: %s\n", LoadLine().c_str());
    {
        HubProcess hub(dir, port, dir + "/run.sqlite", hub_options);
        const pid_t floor = SpawnSelf(
            {"--floor"}, {"XDG_RUNTIME_DIR=" + floor_dir, "TAVIK_SIM_BUS=" + floor_bus_name},
            dir + "/floor.log");
        const pid_t ticker = SpawnSelf({"--tick"}, {}, dir + "/tick.log");
        // Every card open before anything is measured.
        for (int i = 0; i < 200; ++i) {
            auto r = hub.client().Get("/api/cards");
            const auto cards =
                r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
            if (!cards.is_discarded() && cards.contains("cards") &&
                std::all_of(cards["cards"].begin(), cards["cards"].end(),
                            [](const auto& card) { return card["status"] == "open"; }) &&
                ChildrenOf(floor).size() == 4) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::vector<pid_t> hub_servers = ChildrenOf(hub.pid());
        const std::vector<pid_t> floor_servers = ChildrenOf(floor);
        if (hub_servers.size() != 4 || floor_servers.size() != 4) {
            std::fprintf(stderr, "servers: %zu of the hub, %zu of the floor (4 each expected)\n",
                         hub_servers.size(), floor_servers.size());
        }

        // CPU per second of wall, each process over the same stretch of time.
        struct Shares {
            double hub = 0, hub_servers = 0, floor = 0, floor_servers = 0, tick = 0;
        };
        auto measure = [&](auto&& during) {
            const CpuSample h0 = SampleCpu(hub.pid(), hub_servers);
            const CpuSample f0 = SampleCpu(floor, floor_servers);
            const CpuSample t0 = SampleCpu(ticker, {});
            const auto start = Clock::now();
            during();
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const CpuSample h1 = SampleCpu(hub.pid(), hub_servers);
            const CpuSample f1 = SampleCpu(floor, floor_servers);
            const CpuSample t1 = SampleCpu(ticker, {});
            Shares s;
            s.hub = (h1.self_ms - h0.self_ms) / wall;
            s.hub_servers = (h1.children_ms - h0.children_ms) / wall;
            s.floor = (f1.self_ms - f0.self_ms) / wall;
            s.floor_servers = (f1.children_ms - f0.children_ms) / wall;
            s.tick = (t1.self_ms - t0.self_ms) / wall;
            return s;
        };
        int level = 0;
        auto move_inputs = [&](Clock::duration length) {
            const auto until = Clock::now() + length;
            while (Clock::now() < until) {
                ++level;
                for (int card = 0; card < 4; ++card) {
                    bus.SetAnalogInput(slots[card], 2, static_cast<std::uint8_t>(level));
                    floor_bus.SetAnalogInput(floor_slots[card], 2,
                                             static_cast<std::uint8_t>(level));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        std::vector<Shares> still;
        std::vector<Shares> moving;
        std::int64_t moving_start_ms = 0;
        std::int64_t moving_end_ms = 0;
        auto wall_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        std::printf(
            "\nCPU in ms per s of wall (10 = 1 %% of a core): hub | its 4 servers | floor | its 4 "
            "servers | 10 ms waker | hub / floor\n");
        auto print = [](const char* what, int run, const Shares& s) {
            std::printf("  run %d, %-14s %6.2f | %6.2f | %6.2f | %6.2f | %6.2f | %5.2f\n", run,
                        what, s.hub, s.hub_servers, s.floor, s.floor_servers, s.tick,
                        s.floor > 0 ? s.hub / s.floor : 0.0);
        };
        for (int run = 1; run <= runs; ++run) {
            still.push_back(
                measure([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }));
            print("inputs still:", run, still.back());
            // Every board's analog input 2 moves at 100 Hz: every poll of every card sees a
            // change.
            moving_start_ms = wall_ms();
            moving.push_back(measure([&] { move_inputs(std::chrono::seconds(seconds)); }));
            moving_end_ms = wall_ms();
            print("inputs moving:", run, moving.back());
        }
        auto summary = [&](const char* what, const std::vector<Shares>& all) {
            auto pick = [&](auto field) {
                std::vector<double> v;
                for (const Shares& s : all) v.push_back(field(s));
                return Summarize(v);
            };
            const Percentiles h = pick([](const Shares& s) { return s.hub; });
            const Percentiles hs = pick([](const Shares& s) { return s.hub_servers; });
            const Percentiles f = pick([](const Shares& s) { return s.floor; });
            const Percentiles fs = pick([](const Shares& s) { return s.floor_servers; });
            const Percentiles t = pick([](const Shares& s) { return s.tick; });
            const Percentiles r =
                pick([](const Shares& s) { return s.floor > 0 ? s.hub / s.floor : 0; });
            std::printf(
                "%s (min/median/max of %zu runs)\n"
                "  hub %.2f/%.2f/%.2f ms/s (goal <= 10), its servers %.2f/%.2f/%.2f\n"
                "  floor %.2f/%.2f/%.2f ms/s, its servers %.2f/%.2f/%.2f\n"
                "  hub / floor %.2f/%.2f/%.2f (goal <= 2); 10 ms waker %.2f/%.2f/%.2f ms/s\n",
                what, all.size(), h.min, h.median, h.max, hs.min, hs.median, hs.max, f.min,
                f.median, f.max, fs.min, fs.median, fs.max, r.min, r.median, r.max, t.min, t.median,
                t.max);
        };
        std::printf("\n");
        summary("inputs still", still);
        summary("inputs moving", moving);

        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the last batch written
        {
            auto r =
                hub.client().Get("/api/history?format=csv&from=" + std::to_string(moving_start_ms) +
                                 "&to=" + std::to_string(moving_end_ms));
            const long lines = r ? std::count(r->body.begin(), r->body.end(), '\n') - 1 : -1;
            std::printf(
                "\nrecording:            %.0f samples/s recorded (4 cards x 50 Hz polls = "
                "200/s at most)\n",
                static_cast<double>(lines) * 1000.0 /
                    static_cast<double>(moving_end_ms - moving_start_ms));
        }

        EndProcess(floor);
        EndProcess(ticker);

        // Input change to event.
        EventFollower events(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::mt19937 random(42);
        auto input_to_event = [&](int changes, int* missed) {
            std::vector<double> delays;
            *missed = 0;
            for (int i = 0; i < changes; ++i) {
                const int card = i % 4;
                const int level = 1 + (i / 4) % 254;
                events.Clear();
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
                const auto start = Clock::now();
                bus.SetAnalogInput(slots[card], 1, static_cast<std::uint8_t>(level));
                if (auto at = events.WaitAnalog(card, level, std::chrono::seconds(2))) {
                    delays.push_back(Millis(*at - start));
                } else {
                    ++*missed;
                }
            }
            return std::make_pair(Summarize(delays), delays.size());
        };
        int missed = 0;
        const auto [input, changes] = input_to_event(samples, &missed);
        std::printf(
            "input -> event:       median %.1f ms, p99 %.1f ms, max %.1f ms (%zu changes, "
            "%d missed; goal p99 <= 25 ms, the poll period + 5)\n",
            input.median, input.p99, input.max, changes, missed);

        // POST to the board's report.
        std::vector<double> to_board;
        std::vector<double> round_trip;
        for (int i = 0; i < samples; ++i) {
            const int card = i % 4;
            const int value = (i * 37 + 1) & 255;
            tavik::BoardState before{};
            bus.State(slots[card], before);
            const int wanted = before.digital_outputs == value ? (value ^ 1) : value;
            const auto start = Clock::now();
            auto reply = std::async(std::launch::async, [&] {
                httplib::Client client("127.0.0.1", port);
                client.set_bearer_token_auth(kToken);
                return client.Post("/api/cards/" + std::to_string(card) + "/digital",
                                   "{\"value\":" + std::to_string(wanted) + "}",
                                   "application/json");
            });
            Clock::time_point seen{};
            while (Clock::now() - start < std::chrono::seconds(2)) {
                tavik::BoardState state{};
                bus.State(slots[card], state);
                if (state.digital_outputs == wanted) {
                    seen = Clock::now();
                    break;
                }
            }
            auto result = reply.get();
            const auto answered = Clock::now();
            if (seen != Clock::time_point{}) to_board.push_back(Millis(seen - start));
            if (result && result->status == 200) round_trip.push_back(Millis(answered - start));
        }
        const Percentiles post = Summarize(to_board);
        const Percentiles trip = Summarize(round_trip);
        std::printf(
            "POST -> board report: median %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 <= "
            "20 ms); answer: median %.1f ms, p99 %.1f ms\n",
            post.median, post.p99, post.max, trip.median, trip.p99);

        // Event-stream clients, last (the hub notices a closed stream only at its next write):
        // the hub with inputs moving, without and with them, in turns.
        {
            std::vector<double> without;
            std::vector<double> with;
            int accepted = 0;
            int refused = 0;
            for (int run = 0; run < runs; ++run) {
                without.push_back(measure([&] { move_inputs(std::chrono::seconds(seconds)); }).hub);
                StreamClients streams(port, clients);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                with.push_back(measure([&] { move_inputs(std::chrono::seconds(seconds)); }).hub);
                accepted = streams.Accepted();
                refused = streams.Refused();
                if (run + 1 == runs) {
                    // Each stream's share of the writes' budget is smaller with so many.
                    const auto [crowded, crowded_changes] = input_to_event(samples / 2, &missed);
                    std::printf(
                        "input -> event with the %d streams open: median %.1f ms, p99 %.1f ms, "
                        "max %.1f ms (%zu changes, %d missed)\n",
                        clients, crowded.median, crowded.p99, crowded.max, crowded_changes, missed);
                }
            }
            std::vector<double> added;
            for (std::size_t i = 0; i < with.size(); ++i) added.push_back(with[i] - without[i]);
            const Percentiles a = Summarize(added);
            std::printf(
                "%d event streams:    add %.2f/%.2f/%.2f ms/s to the hub with inputs moving "
                "(min/median/max; goal <= 10); %d accepted, %d turned away\n",
                clients, a.min, a.median, a.max, accepted, refused);
        }
    }

    // CSV export of one hour of four cards.
    const std::int64_t hour_start = 1700000000000;
    const auto make_start = Clock::now();
    const std::int64_t rows = MakeHour(dir + "/hour.sqlite", hour_start);
    std::printf("history of one hour:  %lld samples written in %.1f s (%.0f samples/s)\n",
                static_cast<long long>(rows), Millis(Clock::now() - make_start) / 1000,
                static_cast<double>(rows) / (Millis(Clock::now() - make_start) / 1000));
    double export_took = 0;
    {
        HubProcess hub(dir, port + 1, dir + "/hour.sqlite",
                       {"--no-auto-open", "--history-max-age", "36500d", "--history-max-size",
                        "100000", "--history-downsample", "off"});
        const std::string path = "/api/history?format=csv&from=" + std::to_string(hour_start) +
                                 "&to=" + std::to_string(hour_start + 3600 * 1000);
        const double cpu_before = ProcessCpuSeconds(hub.pid());
        const auto start = Clock::now();
        auto r = hub.client().Get(path);
        const double took = Millis(Clock::now() - start) / 1000;
        export_took = took;
        const double cpu = ProcessCpuSeconds(hub.pid()) - cpu_before;
        const long lines = r ? std::count(r->body.begin(), r->body.end(), '\n') - 1 : -1;
        std::printf(
            "CSV export, 1 h x 4:  %.2f s for %ld lines, %.1f MB, hub CPU %.2f s (goal < 1 "
            "s)\n",
            took, lines, r ? static_cast<double>(r->body.size()) / 1e6 : 0.0, cpu);
    }
    {
        // After the hub, which holds its database alone while it runs.
        const auto [floor_took, floor_lines] =
            CsvFloor(dir + "/hour.sqlite", hour_start, hour_start + 3600 * 1000);
        std::printf(
            "  the same %zu lines read and formatted in this process (no HTTP): %.2f s; "
            "export / that %.2f\n",
            floor_lines, floor_took, floor_took > 0 ? export_took / floor_took : 0.0);
    }

    // The history's size: a busy hour of four cards whole, and thinned as the hub thins older
    // samples, per day and for 30 days of the default steps (1 h whole, to a day at 10 s, then
    // at 1 min).
    {
        const std::string busy = dir + "/busy.sqlite";
        MakeHour(busy, hour_start, true);
        const std::int64_t later = hour_start + 100LL * 86400 * 1000;
        const auto whole = HistorySize(busy);
        const auto ten = ThinnedSize(busy, dir + "/busy10s.sqlite", 10000, later);
        const auto minute = ThinnedSize(busy, dir + "/busy1m.sqlite", 60000, later);
        const double mb = 1e6;
        auto per_day = [](std::int64_t bytes_per_hour) { return 24.0 * bytes_per_hour; };
        std::printf(
            "history of 4 busy cards (every poll a change), bytes per sample with its indexes "
            "%.0f:\n"
            "  whole: %.1f MB per day (%lld samples an hour)\n"
            "  thinned to 10 s: %.2f MB per day (%lld samples an hour)\n"
            "  thinned to 1 min: %.2f MB per day (%lld samples an hour)\n"
            "  30 days with the default steps: %.1f MB (1 h whole %.1f, 23 h at 10 s %.1f, 29 "
            "days at 1 min %.1f)\n",
            static_cast<double>(whole.first) / static_cast<double>(whole.second),
            per_day(whole.first) / mb, static_cast<long long>(whole.second),
            per_day(ten.first) / mb, static_cast<long long>(ten.second), per_day(minute.first) / mb,
            static_cast<long long>(minute.second),
            (whole.first + 23.0 * ten.first + 29 * 24.0 * minute.first) / mb, whole.first / mb,
            23.0 * ten.first / mb, 29 * 24.0 * minute.first / mb);
    }
    bus.UnplugAll();
    bus.Close();
    VirtualBus::Remove(bus_name.c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
