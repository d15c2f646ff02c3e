// tavik-hub: one service that keeps the cards open and serves them to the web panel, the tavik
// command and other clients, with a history of every change.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "event_hub.h"
#include "http_server.h"
#include "library_thread.h"
#include "log.h"
#include "mqtt_adapter.h"
#include "options.h"
#include "platform.h"
#include "presence.h"
#include "recorder.h"
#include "service.h"
#include "state_file.h"
#include "web_assets.h"

#ifndef TAVIK_VERSION
#define TAVIK_VERSION "unknown"
#endif

namespace tavik::hub {
namespace {

std::string NewToken() {
    std::random_device random;
    std::string token;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        const unsigned byte = random() & 0xFF;
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 15]);
    }
    return token;
}

// The access token: read from its file, or made and stored there when it is missing.
bool LoadToken(const Options& options, std::string* token) {
    std::string path = options.token_file;
    if (path.empty()) {
        std::string error;
        if (!MakePrivateDirectory(ConfigDir(), &error)) {
            Log(LogLevel::Error, "%s", error.c_str());
            return false;
        }
        path = ConfigDir() + "/hub-token";
    }
    std::string error;
    if (ReadSecretFile(path, token, &error, options.group_token)) {
        if (token->size() < 16) {
            Log(LogLevel::Error, "the token in %s is shorter than 16 characters", path.c_str());
            return false;
        }
        Log(LogLevel::Info, "access token from %s", path.c_str());
        return true;
    }
    *token = NewToken();
    std::string write_error;
    if (!WriteSecretFile(path, *token, &write_error, options.group_token)) {
        Log(LogLevel::Error, "%s; %s", error.c_str(), write_error.c_str());
        return false;
    }
    Log(LogLevel::Notice, "new access token stored in %s (mode %s)", path.c_str(),
        options.group_token ? "0640" : "0600");
    return true;
}

// The panel's address as a browser on this machine reaches it.
std::string PanelUrl(const std::string& listen, int port) {
    std::string host = listen;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::" || host == "[::]") host = "[::1]";
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port) + "/";
}

// The hub's runtime directory: its socket's, else $XDG_RUNTIME_DIR. One hub in each.
std::string RuntimeDirectory(const Options& options) {
    if (!options.no_socket && !options.socket.empty()) {
        const std::size_t slash = options.socket.rfind('/');
        if (slash == std::string::npos) return ".";
        return slash == 0 ? "/" : options.socket.substr(0, slash);
    }
    return RuntimeDir();
}

int Run(const Options& options) {
    BlockStopSignals();
    // One hub per runtime directory: the lock is held while it runs.
    const std::string runtime = RuntimeDirectory(options);
    std::intptr_t lock = -1;
    if (runtime.empty()) {
        Log(LogLevel::Warning,
            "no runtime directory (XDG_RUNTIME_DIR), so nothing keeps "
            "a second hub from starting beside this one");
    } else {
        std::string error;
        lock = LockFile(runtime + "/tavik-hub.lock", &error);
        if (lock < 0) {
            // A lock that cannot be opened is not another hub: say which it is.
            if (error.empty())
                Log(LogLevel::Error, "another tavik-hub runs in %s", runtime.c_str());
            else
                Log(LogLevel::Error, "%s", error.c_str());
            return 1;
        }
    }
    struct Unlock {
        std::intptr_t lock;
        ~Unlock() {
            if (lock >= 0) UnlockFile(lock);
        }
    } unlock{lock};

    // Idle and slow TCP clients each hold a descriptor; most of the limit may go to them, the
    // rest is kept for the cards, the socket, the database and MQTT.
    const std::size_t descriptors = RaiseDescriptorLimit();
    const std::size_t max_connections =
        std::clamp<std::size_t>(descriptors > 1024 ? descriptors - 512 : descriptors / 2, 16, 4096);

    ApiConfig api_config;
    api_config.listen_host = options.listen;
    api_config.port = options.port;
    api_config.allowed_hosts = options.allow_hosts;
    api_config.rate_per_second = options.rate_limit;
    api_config.token_required = true;
    api_config.url = PanelUrl(options.listen, options.port);
    if (!LoadToken(options, &api_config.token)) return 1;

    // What the hub set before it was restarted; the file lives as long as everything that
    // keeps things in it.
    std::string state_path = options.state;
    if (state_path.empty()) {
        std::string error;
        if (!MakePrivateDirectory(StateDir(), &error)) Log(LogLevel::Error, "%s", error.c_str());
        state_path = StateDir() + "/hub-state.json";
    }
    StateFile state_file(state_path);
    const SavedState saved = state_file.Open();

    EventHub events;
    TavikLibrary card_library;
    LibraryThread library(card_library, events, options.poll_hz, options.auto_open);
    if (options.start_all_off) {
        // The file then says what the boards get, for a later start without the option.
        Log(LogLevel::Info, "every card starts with its outputs off");
        for (int card = 0; card < kCardCount; ++card) state_file.KeepOutputs(card, {}, {});
    } else {
        library.Restore(saved);
    }
    library.KeepIn(&state_file);

    std::unique_ptr<Recorder> recorder;
    if (!options.no_history) {
        RecorderConfig config;
        config.path = options.history;
        if (config.path.empty()) {
            std::string error;
            if (!MakePrivateDirectory(DataDir(), &error))
                Log(LogLevel::Warning, "%s", error.c_str());
            config.path = DataDir() + "/history.sqlite";
        }
        config.max_age_ms = options.history_max_age_ms;
        config.max_bytes = options.history_max_bytes;
        if (options.history_downsample) {
            config.downsample.clear();
            for (const auto& [age, interval] : *options.history_downsample)
                config.downsample.push_back({age, interval});
        }
        recorder = std::make_unique<Recorder>(config);
        if (recorder->Open()) events.Attach(recorder.get());
    }

    std::unique_ptr<MqttAdapter> mqtt;
    if (!options.mqtt.url.empty()) {
        MqttSettings settings;
        std::optional<std::string> error = LoadMqttSettings(options.mqtt, &settings);
        if (!error) {
            mqtt = std::make_unique<MqttAdapter>(std::move(settings), library);
            mqtt->KeepResetsIn(&state_file, saved);
            error = mqtt->Init();
        }
        if (error) {
            Log(LogLevel::Error, "mqtt: %s", error->c_str());
            return 1;
        }
    }

    PresenceMonitor presence(TAVIK_VENDOR_ID, [&](const std::vector<BoardInfo>& boards) {
        library.SetPresence(PresenceMonitor::PresentCards(boards));
    });
    ApiHandler api(
        api_config, library, events, recorder.get(), [&] { return presence.Boards(); },
        WebAssets());
    HttpServer http(api, events, max_connections, options.stream_writes);
    std::string error;
    if (!http.ListenTcp(options.listen, options.port, &error)) {
        Log(LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    std::string socket_path;
    if (!options.no_socket && (kLocalSocketByDefault || !options.socket.empty())) {
        std::string& path = socket_path;
        path = options.socket;
        if (path.empty() && !RuntimeDir().empty()) path = RuntimeDir() + "/tavik-hub.sock";
        if (path.empty()) {
            Log(LogLevel::Warning,
                "no XDG_RUNTIME_DIR, so no Unix socket; tavik will not find "
                "this hub (give --socket PATH)");
        } else if (!http.ListenUnix(path, &error)) {
            Log(LogLevel::Error, "%s", error.c_str());
            http.Stop();
            return 1;
        }
    }
    // Where the panel is and the token that opens it, for the owner's programs; written once
    // the port is this hub's, removed when it stops.
    std::string access_file;
    if (!runtime.empty()) {
        const nlohmann::json access = {
            {"url", api_config.url}, {"token", api_config.token}, {"socket", socket_path}};
        access_file = runtime + "/tavik-hub.json";
        if (!ReplaceSecretFile(access_file, access.dump(), &error)) {
            Log(LogLevel::Error, "%s", error.c_str());
            access_file.clear();
        }
    }
    library.Start();
    presence.Start();
    // The broker hears from this hub only once nothing else can stop it from starting (a hub
    // that ends at start must not have touched the session of the node's running hub), and once
    // its commands can be carried out.
    if (mqtt) mqtt->Start(events.Attach(mqtt.get()));
    Log(LogLevel::Notice,
        "version %s, serving %s (every TCP request needs the access token: tavik panel "
        "opens the panel); up to %zu connections of %zu descriptors",
        TAVIK_VERSION, api_config.url.c_str(), max_connections, descriptors);

    const int signal_number = WaitForStopSignal();
    Log(LogLevel::Notice, "signal %d, stopping", signal_number);
    if (!access_file.empty()) RemoveFile(access_file);
    http.Stop();
    presence.Stop();
    if (mqtt) {
        events.Detach(mqtt.get());
        mqtt->Stop();
    }
    library.Stop();
    if (recorder) {
        events.Detach(recorder.get());
        recorder->Close();
    }
    return 0;
}

}  // namespace
}  // namespace tavik::hub

int main(int argc, char** argv) {
    using namespace tavik::hub;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const auto status = PlatformCommand(args)) return *status;
    Options options;
    if (const auto error = ParseOptions(args, &options)) {
        Log(LogLevel::Error, "%s", error->c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kHubHelp, stdout);
        std::fputs(kPlatformHelp, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tavik-hub %s\n", TAVIK_VERSION);
        return 0;
    }
    return Run(options);
}
