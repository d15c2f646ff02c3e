// Fuzzes the hub's request handling (ApiHandler::Handle, what both listeners call) with requests
// made of the input: method, path, query, headers and body, with and without the access token
// required. The card side is the real library thread, running, in front of the library seam's
// model with a board at card 2, so valid changes are carried out; every request that reaches it
// is checked against the commands' ranges (written here apart from the hub's table). A real
// recorder on an in-memory database answers the history.
//
// Input: byte 0 holds flags (bit 0 token required, bit 1 Unix socket); then lines: the method,
// the path with its query, "name: value" headers, an empty line, and the body.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "api.h"
#include "event_hub.h"
#include "fake_library.h"
#include "library_thread.h"
#include "recorder.h"

namespace {

using namespace tavik::hub;

// Traps on a request whose channel or value lies outside what its command allows.
class CheckedControl : public CardControl {
  public:
    explicit CheckedControl(CardControl& inner) : inner_(inner) {}
    RequestResult Call(const CardRequest& r, std::chrono::milliseconds timeout) override {
        using Kind = CardRequest::Kind;
        auto within = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
        bool ok = within(r.card, 0, 3);
        switch (r.kind) {
            case Kind::Open:
            case Kind::Close:
                break;
            case Kind::Digital:
                ok = ok && within(r.value, 0, 255);
                break;
            case Kind::DigitalChannel:
                ok = ok && within(r.channel, 1, 8);
                break;
            case Kind::Analog:
                ok = ok && within(r.value, 0, 255) && within(r.value2, 0, 255);
                break;
            case Kind::AnalogChannel:
                ok = ok && within(r.channel, 1, 2) && within(r.value, 0, 255);
                break;
            case Kind::ResetCounter:
                ok = ok && within(r.channel, 1, 2);
                break;
            case Kind::Debounce:
                ok = ok && within(r.channel, 1, 2) && within(r.value, 0, 10000);
                break;
        }
        if (!ok) {
            std::fprintf(stderr,
                         "hub fuzzer: out of range: kind %d card %d channel %d value %d %d\n",
                         static_cast<int>(r.kind), r.card, r.channel, r.value, r.value2);
            __builtin_trap();
        }
        return inner_.Call(r, timeout);
    }

  private:
    CardControl& inner_;
};

struct World {
    EventHub events;
    tavik::testing::FakeLibrary fake;
    LibraryThread library{fake, events, 50};
    CheckedControl checked{library};
    Recorder recorder{RecorderConfig{":memory:"}};
    StaticFiles files{{"index.html", {"text/html; charset=utf-8", "<p>panel</p>"}}};
    ApiConfig open_config;
    ApiConfig token_config;
    ApiHandler open_api;
    ApiHandler token_api;

    World()
        : open_config(MakeConfig(false)),
          token_config(MakeConfig(true)),
          open_api(
              open_config, checked, events, &recorder, [] { return Boards(); }, files),
          token_api(
              token_config, checked, events, &recorder, [] { return Boards(); }, files) {
        fake.Plug(2);
        library.Start();
        CardRequest open;
        open.card = 2;
        library.Call(open, std::chrono::seconds(10));
        if (!recorder.Open()) std::fprintf(stderr, "hub fuzzer: %s\n", recorder.Problem().c_str());
        events.Attach(&recorder);
        CardState state;
        state.card = 2;
        state.status = CardStatus::Open;
        state.present = true;
        state.time_ms = 1700000000000;
        for (int i = 0; i < 50; ++i) {
            state.inputs.analog[0] = static_cast<std::uint8_t>(i);
            state.time_ms += 20;
            events.Publish(CardEvent{state, kChangedInputs});
        }
        recorder.Flush();
    }

    static ApiConfig MakeConfig(bool token) {
        ApiConfig config;
        config.port = 8470;
        config.listen_host = token ? "0.0.0.0" : "127.0.0.1";
        config.token_required = token;
        config.token = "0123456789abcdef0123456789abcdef";
        config.rate_per_second = 1e12;  // the limit is not what is fuzzed
        config.call_timeout = std::chrono::milliseconds(2000);
        return config;
    }

    static std::vector<tavik::BoardInfo> Boards() {
        return {tavik::BoardInfo{2, 0x1209, 0x5502, "virtual slot 0"}};
    }
};

std::string_view NextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    ApiRequest request;
    request.method = std::string(NextLine(text));
    std::string_view target = NextLine(text);
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        while (!query.empty()) {
            std::size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
            const std::size_t equals = pair.find('=');
            request.params.emplace(std::string(pair.substr(0, equals)),
                                   equals == std::string_view::npos
                                       ? std::string()
                                       : std::string(pair.substr(equals + 1)));
        }
    }
    for (;;) {
        std::string_view line = NextLine(text);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace(std::move(name), std::string(value));
    }
    request.body = std::string(text);
    request.content_length = request.body.size();
    request.unix_socket = (flags & 2) != 0;
    request.client = "fuzz";

    ApiHandler& api = (flags & 1) ? world.token_api : world.open_api;
    ApiResponse response = api.Handle(request);
    if (response.status < 200 || response.status > 599) __builtin_trap();
    // The panel's own address answers a browser without its token with a page that says how to
    // open it; every other error is the API's JSON form.
    const bool panel_asks_for_token = response.status == 401 && request.path == "/" &&
                                      response.content_type.rfind("text/html", 0) == 0;
    if (response.status >= 400 && !panel_asks_for_token) {
        const auto body = nlohmann::json::parse(response.body, nullptr, false);
        if (body.is_discarded() || !body.contains("error")) __builtin_trap();
    }
    if (response.producer) {
        std::size_t streamed = 0;
        response.producer([&](std::string_view piece) {
            streamed += piece.size();
            return streamed < (1u << 20);
        });
    }
    return 0;
}
