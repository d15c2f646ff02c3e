// The hub client on POSIX: HTTP/1.1 over the hub's Unix socket, one request per connection,
// every wait bounded.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "owned_fd.h"
#include "report_layout.h"
#include "tavik_hub.h"

namespace tavik::hubclient {
namespace {

// The hub answers a request once the change has reached the board; its own bound is 10 s.
constexpr int kAnswerMs = 15000;
// The event stream sends a keep-alive every 15 s; silence well beyond that means it is gone.
constexpr int kStreamSilenceMs = 40000;

std::string SocketPath() {
    if (const char* path = std::getenv("TAVIK_HUB_SOCKET"); path != nullptr && *path != '\0')
        return path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return "";
    return std::string(runtime) + "/tavik-hub.sock";
}

class Connection {
  public:
    bool Connect(std::string* error) {
        const std::string path = SocketPath();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) {
            *error = "no hub socket (XDG_RUNTIME_DIR is not set)";
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_.valid() || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address),
                                      sizeof address) != 0) {
            *error = "no hub answers on " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool Send(const std::string& data, std::string* error) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n =
                ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = std::string("cannot write to the hub: ") + std::strerror(errno);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads what comes within `timeout_ms` into the buffer; false at the end or on a timeout.
    bool Fill(int timeout_ms, std::string* error) {
        pollfd item{fd_.get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&item, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            *error = "the hub did not answer in time";
            return false;
        }
        char chunk[4096];
        ssize_t n;
        do {
            n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            *error = n == 0 ? "the hub closed the connection" : std::strerror(errno);
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::string& buffer() { return buffer_; }

  private:
    OwnedFd fd_;
    std::string buffer_;
};

struct Head {
    int status = 0;
    bool chunked = false;
    long long length = -1;
};

bool ReadHead(Connection& connection, Head* head, int timeout_ms, std::string* error) {
    std::string& buffer = connection.buffer();
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > 65536) {
            *error = "the hub's answer has no end of headers";
            return false;
        }
        if (!connection.Fill(timeout_ms, error)) return false;
    }
    const std::string text = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    if (std::sscanf(text.c_str(), "HTTP/1.%*d %d", &head->status) != 1) {
        *error = "the hub's answer is not HTTP";
        return false;
    }
    std::size_t pos = text.find("\r\n");
    while (pos != std::string::npos) {
        const std::size_t next = text.find("\r\n", pos + 2);
        std::string line =
            text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos)
            head->chunked = true;
        if (line.rfind("content-length:", 0) == 0)
            head->length = std::strtoll(line.c_str() + 15, nullptr, 10);
        pos = next;
    }
    return true;
}

// Takes the next piece of the body into `out`; false when the body has ended (`finished`) or
// on an error.
bool NextBody(Connection& connection, const Head& head, std::string* out, bool* finished,
              int timeout_ms, std::string* error) {
    std::string& buffer = connection.buffer();
    out->clear();
    *finished = false;
    if (!head.chunked) {
        if (head.length >= 0) {
            while (static_cast<long long>(buffer.size()) < head.length) {
                if (!connection.Fill(timeout_ms, error)) return false;
            }
            *out = buffer.substr(0, static_cast<std::size_t>(head.length));
            *finished = true;
            return true;
        }
        while (connection.Fill(timeout_ms, error)) {
        }
        *out = buffer;
        *finished = true;
        return true;
    }
    std::size_t line_end;
    while ((line_end = buffer.find("\r\n")) == std::string::npos) {
        if (!connection.Fill(timeout_ms, error)) return false;
    }
    const long long size = std::strtoll(buffer.c_str(), nullptr, 16);
    if (size < 0 || size > (1LL << 30)) {
        *error = "bad chunk from the hub";
        return false;
    }
    while (buffer.size() < line_end + 2 + static_cast<std::size_t>(size) + 2) {
        if (!connection.Fill(timeout_ms, error)) return false;
    }
    *out = buffer.substr(line_end + 2, static_cast<std::size_t>(size));
    buffer.erase(0, line_end + 2 + static_cast<std::size_t>(size) + 2);
    if (size == 0) *finished = true;
    return true;
}

bool Call(const std::string& method, const std::string& path, const std::string& body, int* status,
          nlohmann::json* reply, std::string* error) {
    Connection connection;
    if (!connection.Connect(error)) return false;
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (method == "POST") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    }
    request += "\r\n" + body;
    if (!connection.Send(request, error)) return false;
    Head head;
    if (!ReadHead(connection, &head, kAnswerMs, error)) return false;
    std::string text;
    std::string piece;
    bool finished = false;
    while (!finished) {
        if (!NextBody(connection, head, &piece, &finished, kAnswerMs, error)) return false;
        text += piece;
    }
    *status = head.status;
    *reply = nlohmann::json::parse(text, nullptr, false);
    if (reply->is_discarded()) {
        *error = "the hub's answer is not JSON";
        return false;
    }
    if (head.status != 200) {
        *error = reply->is_object() && reply->contains("error") && (*reply)["error"].is_string()
                     ? (*reply)["error"].get<std::string>()
                     : "the hub answered " + std::to_string(head.status);
        return false;
    }
    return true;
}

// The card's state in ReadAll's layout.
bool ToInputs(const nlohmann::json& state, CardInputs* out) {
    try {
        const nlohmann::json& inputs = state.at("inputs");
        int raw = 0;
        for (int i = 0; i < tavik::kDigitalInputCount; ++i) {
            if (inputs.at("digital").at(static_cast<std::size_t>(i)).get<bool>())
                raw |= tavik::DigitalInputMask(i + 1);
        }
        out->status = state.at("status").get<std::string>();
        out->present = state.at("present").get<bool>();
        const int card = state.at("card").get<int>();
        using tavik::ReadAllValue;
        out->values[ReadAllValue(tavik::kInDigitalRaw)] = raw;
        out->values[ReadAllValue(tavik::kInCard)] = out->status == "open" ? card + 1 : 0;
        out->values[ReadAllValue(tavik::kInAnalog1)] = inputs.at("analog").at(0).get<int>();
        out->values[ReadAllValue(tavik::kInAnalog2)] = inputs.at("analog").at(1).get<int>();
        for (int c = 1; c <= 2; ++c) {
            const int count = inputs.at("counters").at(static_cast<std::size_t>(c - 1)).get<int>();
            const std::size_t low = ReadAllValue(tavik::CounterLowByte(c));
            out->values[low] = count & 255;
            out->values[low + 1] = (count >> 8) & 255;
        }
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

bool Available() {
    std::string ignored;
    Connection connection;
    return connection.Connect(&ignored);
}

int Open(int card, std::string* error) {
    int status = 0;
    nlohmann::json reply;
    if (!Call("POST", "/api/cards/" + std::to_string(card) + "/open", "{}", &status, &reply,
              error)) {
        return -2;
    }
    const std::string state = reply.value("status", "");
    if (state == "open") return card;
    if (state == "no-board") return -1;
    *error = "the hub shows card " + std::to_string(card) + " as " + state;
    return -2;
}

bool Post(int card, const std::string& action, const std::string& json, std::string* error) {
    int status = 0;
    nlohmann::json reply;
    return Call("POST", "/api/cards/" + std::to_string(card) + "/" + action, json, &status, &reply,
                error);
}

bool Read(int card, CardInputs* out, std::string* error) {
    int status = 0;
    nlohmann::json reply;
    if (!Call("GET", "/api/cards/" + std::to_string(card), "", &status, &reply, error))
        return false;
    if (!ToInputs(reply, out)) {
        *error = "the hub's card state is not as expected";
        return false;
    }
    return true;
}

bool Follow(int card, const std::function<bool(const CardInputs&)>& on_inputs,
            const std::function<bool()>& stop, std::string* error) {
    Connection connection;
    if (!connection.Connect(error)) return false;
    if (!connection.Send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n", error))
        return false;
    Head head;
    if (!ReadHead(connection, &head, kAnswerMs, error)) return false;
    if (head.status != 200) {
        *error = "the hub refused the event stream (" + std::to_string(head.status) + ")";
        return false;
    }
    std::string text;
    std::string piece;
    bool finished = false;
    auto last = std::chrono::steady_clock::now();
    while (!stop()) {
        // Short waits, so that a stop request is seen promptly.
        std::string wait_error;
        if (connection.buffer().empty() && !connection.Fill(200, &wait_error)) {
            if (wait_error != "the hub did not answer in time") {
                *error = wait_error;
                return false;
            }
            if (std::chrono::steady_clock::now() - last >
                std::chrono::milliseconds(kStreamSilenceMs)) {
                *error = "the hub's event stream went silent";
                return false;
            }
            continue;
        }
        if (!NextBody(connection, head, &piece, &finished, kStreamSilenceMs, error)) return false;
        if (finished) {
            *error = "the hub ended the event stream";
            return false;
        }
        last = std::chrono::steady_clock::now();
        text += piece;
        std::size_t end;
        while ((end = text.find("\n\n")) != std::string::npos) {
            const std::string event = text.substr(0, end);
            text.erase(0, end + 2);
            const std::size_t data = event.find("data: ");
            if (data == std::string::npos) continue;
            const nlohmann::json parsed =
                nlohmann::json::parse(event.substr(data + 6), nullptr, false);
            if (parsed.is_discarded() || !parsed.contains("state")) continue;
            const nlohmann::json& state = parsed["state"];
            if (state.value("card", -1) != card) continue;
            CardInputs inputs;
            if (!ToInputs(state, &inputs)) continue;
            if (!on_inputs(inputs)) return true;
        }
    }
    return true;
}

bool Boards(std::vector<Board>* out, std::string* error) {
    int status = 0;
    nlohmann::json reply;
    if (!Call("GET", "/api/boards", "", &status, &reply, error)) return false;
    try {
        for (const nlohmann::json& item : reply.at("boards")) {
            Board board;
            board.card = item.at("card").get<int>();
            board.vendor_id = item.at("vendor_id").get<int>();
            board.product_id = item.at("product_id").get<int>();
            board.where = item.at("where").get<std::string>();
            board.served = item.at("served").get<bool>();
            out->push_back(board);
        }
    } catch (const nlohmann::json::exception&) {
        *error = "the hub's board list is not as expected";
        return false;
    }
    return true;
}

bool PanelLink(std::string* link, std::string* error) {
    int status = 0;
    nlohmann::json reply;
    if (!Call("GET", "/api/hub", "", &status, &reply, error)) return false;
    const auto url = reply.find("url");
    const auto token = reply.find("token");
    if (url == reply.end() || !url->is_string() || token == reply.end() || !token->is_string()) {
        *error = "the hub did not tell its address (is it older than this tavik?)";
        return false;
    }
    // The token is hexadecimal, so it needs no escaping in the query.
    *link = url->get<std::string>() + "?token=" + token->get<std::string>();
    return true;
}

bool ShowInBrowser(const std::string& link, std::string* error) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        *error = "no display to open a browser on";
        return false;
    }
    const std::string socket = SocketPath();
    const std::size_t slash = socket.rfind('/');
    if (slash == std::string::npos) {
        *error = "no runtime directory for the page that opens the panel";
        return false;
    }
    const std::string page = socket.substr(0, slash) + "/tavik-panel.html";
    (void)::unlink(page.c_str());
    OwnedFd fd(::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::string html = "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=" + link +
                             "\"><title>Tavik hub</title><a href=\"" + link +
                             "\">Open the Tavik hub's panel</a>\n";
    if (!fd.valid() ||
        ::write(fd.get(), html.data(), html.size()) != static_cast<ssize_t>(html.size())) {
        *error = "cannot write " + page + ": " + std::strerror(errno);
        return false;
    }
    fd.reset();
    const std::string target = "file://" + page;
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()),
                          nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (spawned != 0) {
        *error = std::string("cannot start xdg-open: ") + std::strerror(spawned);
        return false;
    }
    // Not waited for: a browser may run as long as it likes; tavik ends right after.
    return true;
}

}  // namespace tavik::hubclient
