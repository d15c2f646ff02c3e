// hub_bench: figures of tavik-hub with four virtual boards polled at 50 Hz (Linux; a program
// that prints figures, not a test):
//  - the hub's CPU share of one core, idle and with every board's inputs moving,
//  - the delay from an input change on a board to its event at an event-stream client,
//  - the delay from a POST to the board's report, and the POST's round trip,
//  - the recording rate, and the time of a CSV export of one hour of four cards.
// Usage: hub_bench [--seconds N] [--samples N]   (tavik-hub is looked for beside this program)
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// CPU time (user + system) of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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

struct Percentiles {
    double median = 0, p99 = 0, max = 0;
};

Percentiles Summarize(std::vector<double> values) {
    Percentiles p;
    if (values.empty()) return p;
    std::sort(values.begin(), values.end());
    p.median = values[values.size() / 2];
    p.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    p.max = values.back();
    return p;
}

class HubProcess {
  public:
    HubProcess(const std::string& dir, int port, const std::string& history,
               std::vector<std::string> extra) {
        std::vector<std::string> args = {ProgramDir() + "/tavik-hub",
                                         "--port",
                                         std::to_string(port),
                                         "--no-socket",
                                         "--config",
                                         "/dev/null",
                                         "--history",
                                         history};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = dir + "/hub.log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::perror("tavik-hub");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
        client_->set_read_timeout(30);
        for (int i = 0; i < 200; ++i) {
            if (auto r = client_->Get("/api/cards")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "tavik-hub did not answer; see %s\n", log.c_str());
        std::exit(1);
    }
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
        client_.set_read_timeout(60);
        thread_ = std::thread([this] {
            std::string text;
            client_.Get("/api/events", [&](const char* data, std::size_t size) {
                const auto now = Clock::now();
                text.append(data, size);
                std::size_t end;
                while ((end = text.find("\n\n")) != std::string::npos) {
                    const std::string event = text.substr(0, end);
                    text.erase(0, end + 2);
                    const std::size_t at = event.find("data: ");
                    if (at == std::string::npos) continue;
                    auto json = nlohmann::json::parse(event.substr(at + 6), nullptr, false);
                    if (json.is_discarded()) continue;
                    std::lock_guard lock(mutex_);
                    states_.push_back({now, json["state"]});
                    arrived_.notify_all();
                }
                return !stop_;
            });
        });
    }
    ~EventFollower() {
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    // Waits for a state of `card` whose analog input 1 is `level`; its arrival time.
    std::optional<Clock::time_point> WaitAnalog(int card, int level, Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto& [time, state] : states_) {
                if (state["card"] == card && state["inputs"]["analog"][0] == level) {
                    const auto found = time;
                    states_.clear();
                    return found;
                }
            }
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
        }
    }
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

// Writes one hour of four cards at 50 Hz, every sample changed, into a history database.
std::int64_t MakeHour(const std::string& path, std::int64_t start_ms) {
    tavik::hub::RecorderConfig config;
    config.path = path;
    config.max_age_ms = 1LL << 50;
    config.max_bytes = 1LL << 40;
    config.max_queued = 1 << 22;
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
                                   static_cast<std::uint8_t>(card)};
            state.inputs.counters = {static_cast<std::uint16_t>(tick), 0};
            recorder.OnCardEvent(tavik::hub::CardEvent{state, tavik::hub::kChangedInputs});
            ++count;
        }
        if (tick % 5000 == 0) recorder.Flush();
    }
    recorder.Flush();
    recorder.Close();
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int samples = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(10, std::atoi(argv[i + 1]));
    }
    signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/tavik-hub-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string bus_name = "TavikHubBench-" + std::to_string(getpid());
    setenv("TAVIK_SIM_BUS", bus_name.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    VirtualBus bus;
    if (!bus.Open(true)) {
        std::fprintf(stderr, "cannot create the virtual bus\n");
        return 1;
    }
    int slots[4];
    for (int card = 0; card < 4; ++card)
        slots[card] = bus.Plug(TAVIK_VENDOR_ID, tavik::BoardProductId(card));

    // Below the ephemeral range, where the benchmark's own client connections land.
    const int port = 20000 + getpid() % 10000;
    double load[3] = {};
    if (getloadavg(load, 3) < 0) load[0] = -1;
    std::printf(
        "tavik-hub benchmark: four virtual boards, 50 Hz polls, %d s per phase; %u cores, "
        "load average %.1f\n",
        seconds, std::thread::hardware_concurrency(), load[0]);
    {
        HubProcess hub(dir, port, dir + "/run.sqlite", {});
        // Every card open before anything is measured.
        for (int i = 0; i < 200; ++i) {
            auto r = hub.client().Get("/api/cards");
            const auto cards =
                r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
            if (!cards.is_discarded() && cards.contains("cards") &&
                std::all_of(cards["cards"].begin(), cards["cards"].end(),
                            [](const auto& card) { return card["status"] == "open"; })) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto cpu_share = [&](auto&& during) {
            const double hub_before = ProcessCpuSeconds(hub.pid());
            double servers_before = 0;
            const auto servers = ChildrenOf(hub.pid());
            for (pid_t s : servers) servers_before += ProcessCpuSeconds(s);
            const auto start = Clock::now();
            during();
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            double servers_after = 0;
            for (pid_t s : servers) servers_after += ProcessCpuSeconds(s);
            return std::pair{100 * (ProcessCpuSeconds(hub.pid()) - hub_before) / wall,
                             100 * (servers_after - servers_before) / wall / 4};
        };
        auto [idle_hub, idle_server] =
            cpu_share([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
        std::printf("CPU, inputs still:    hub %.2f %% of one core; each server %.2f %%\n",
                    idle_hub, idle_server);

        // Every board's analog input 2 moves at 100 Hz: every poll of every card sees a change.
        const auto moving_start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
        auto [busy_hub, busy_server] = cpu_share([&] {
            const auto until = Clock::now() + std::chrono::seconds(seconds);
            int level = 0;
            while (Clock::now() < until) {
                ++level;
                for (int card = 0; card < 4; ++card)
                    bus.SetAnalogInput(slots[card], 2, static_cast<std::uint8_t>(level));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto moving_end_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        std::printf("CPU, inputs moving:   hub %.2f %% of one core; each server %.2f %%\n",
                    busy_hub, busy_server);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the last batch written
        {
            auto r =
                hub.client().Get("/api/history?format=csv&from=" + std::to_string(moving_start_ms) +
                                 "&to=" + std::to_string(moving_end_ms));
            const long lines = r ? std::count(r->body.begin(), r->body.end(), '\n') - 1 : -1;
            std::printf(
                "recording:            %.0f samples/s recorded (4 cards x 50 Hz polls = "
                "200/s at most)\n",
                static_cast<double>(lines) * 1000.0 /
                    static_cast<double>(moving_end_ms - moving_start_ms));
        }

        // Input change to event.
        EventFollower events(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::mt19937 random(42);
        std::vector<double> delays;
        int missed = 0;
        for (int i = 0; i < samples; ++i) {
            const int card = i % 4;
            const int level = 1 + (i / 4) % 254;
            events.Clear();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
            const auto start = Clock::now();
            bus.SetAnalogInput(slots[card], 1, static_cast<std::uint8_t>(level));
            if (auto at = events.WaitAnalog(card, level, std::chrono::seconds(2))) {
                delays.push_back(Millis(*at - start));
            } else {
                ++missed;
            }
        }
        const Percentiles input = Summarize(delays);
        std::printf(
            "input -> event:       median %.1f ms, p99 %.1f ms, max %.1f ms (%zu changes, "
            "%d missed; goal p99 <= 40 ms)\n",
            input.median, input.p99, input.max, delays.size(), missed);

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
    }

    // CSV export of one hour of four cards.
    const std::int64_t hour_start = 1700000000000;
    const auto make_start = Clock::now();
    const std::int64_t rows = MakeHour(dir + "/hour.sqlite", hour_start);
    std::printf("history of one hour:  %lld samples written in %.1f s (%.0f samples/s)\n",
                static_cast<long long>(rows), Millis(Clock::now() - make_start) / 1000,
                static_cast<double>(rows) / (Millis(Clock::now() - make_start) / 1000));
    {
        HubProcess hub(
            dir, port + 1, dir + "/hour.sqlite",
            {"--no-auto-open", "--history-max-age", "36500d", "--history-max-size", "100000"});
        const std::string path = "/api/history?format=csv&from=" + std::to_string(hour_start) +
                                 "&to=" + std::to_string(hour_start + 3600 * 1000);
        const double cpu_before = ProcessCpuSeconds(hub.pid());
        const auto start = Clock::now();
        auto r = hub.client().Get(path);
        const double took = Millis(Clock::now() - start) / 1000;
        const double cpu = ProcessCpuSeconds(hub.pid()) - cpu_before;
        const long lines = r ? std::count(r->body.begin(), r->body.end(), '\n') - 1 : -1;
        std::printf(
            "CSV export, 1 h x 4:  %.2f s for %ld lines, %.1f MB, hub CPU %.2f s (goal < 1 "
            "s)\n",
            took, lines, r ? static_cast<double>(r->body.size()) / 1e6 : 0.0, cpu);
    }
    bus.UnplugAll();
    bus.Close();
    VirtualBus::Remove(bus_name.c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
