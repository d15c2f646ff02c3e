// The hub's API as tavik uses it, over whichever connection the platform file gives.
#include "tavik_hub_http.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "report_layout.h"

namespace tavik::hubclient {
namespace {

// The event stream sends a keep-alive every 15 s; silence well beyond that means it is gone.
constexpr int kStreamSilenceMs = 40000;

}  // namespace

// Reads up to the blank line after the headers and takes just that much out of the buffer. Body
// bytes that arrived in the same Fill stay there, and NextBody begins with them. The timeout
// bounds each Fill, not the head as a whole.
bool ReadHead(Connection& connection, Head* head, int timeout_ms, std::string* error) {
    std::string& buffer = connection.buffer();
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Tested before each Fill, so a peer that never sends a blank line can grow the buffer by
        // no more than one Fill beyond this bound.
        if (buffer.size() > 65536) {
            *error = "the hub's answer has no end of headers";
            return false;
        }
        if (!connection.Fill(timeout_ms, error)) return false;
    }
    const std::string text = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    // The minor version is matched but not stored, and sscanf does not count it, so a result of 1
    // means that the status code was read.
    if (std::sscanf(text.c_str(), "HTTP/1.%*d %d", &head->status) != 1) {
        *error = "the hub's answer is not HTTP";
        return false;
    }
    // The status line ends at the first line break, so pos + 2 is where the first header starts.
    // The last header has no break behind it, because text stops before the blank line; next is
    // then npos, which ends the loop.
    std::size_t pos = text.find("\r\n");
    while (pos != std::string::npos) {
        const std::size_t next = text.find("\r\n", pos + 2);
        std::string line =
            text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        // Header names may come in any case. Lowering the value as well does no harm, since only
        // the word "chunked" and a decimal number are read from it.
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos)
            head->chunked = true;
        // The prefix is 15 characters long, and strtoll skips the space after it. Without this
        // header length stays -1, which NextBody tells apart from 0, an empty body.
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
    // Without chunks the whole body comes as one piece. The end is a true return with `finished`
    // set, so callers must look at `finished` for the end and take false as a failure.
    if (!head.chunked) {
        if (head.length >= 0) {
            while (static_cast<long long>(buffer.size()) < head.length) {
                if (!connection.Fill(timeout_ms, error)) return false;
            }
            *out = buffer.substr(0, static_cast<std::size_t>(head.length));
            // What follows is the next answer's, on a connection kept open.
            buffer.erase(0, static_cast<std::size_t>(head.length));
            *finished = true;
            return true;
        }
        // With neither chunks nor a length, the body runs until the connection closes, so here it
        // is Fill's false that ends the loop.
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
    // The chunk size is hexadecimal: "1a" is 26 bytes. strtoll stops at the line break, or at a
    // semicolon before a chunk extension.
    const long long size = std::strtoll(buffer.c_str(), nullptr, 16);
    // Must come before the sums below, where a negative size would turn into a huge unsigned one.
    if (size < 0 || size > (1LL << 30)) {
        *error = "bad chunk from the hub";
        return false;
    }
    // Waits for the size line, its break, the data and the break after the data. For
    // "5\r\nhello\r\n" line_end is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed, and the data starts
    // at offset 3.
    while (buffer.size() < line_end + 2 + static_cast<std::size_t>(size) + 2) {
        if (!connection.Fill(timeout_ms, error)) return false;
    }
    *out = buffer.substr(line_end + 2, static_cast<std::size_t>(size));
    buffer.erase(0, line_end + 2 + static_cast<std::size_t>(size) + 2);
    // A chunk of size 0 carries no data and marks the end of the body.
    if (size == 0) *finished = true;
    return true;
}

bool ReadBody(Connection& connection, const Head& head, std::string* out, std::string* error) {
    std::string piece;
    bool finished = false;
    out->clear();
    // The piece is added before `finished` is tested again, because a body with a length arrives
    // in the same call that sets `finished`.
    while (!finished) {
        if (!NextBody(connection, head, &piece, &finished, kAnswerMs, error)) return false;
        *out += piece;
    }
    return true;
}

// Connects, sends, and reads head and body in turn, and the connection ends with this function.
// `status` is written only once the whole body has been read, so after an earlier failure it keeps
// the caller's value.
bool Call(const std::string& method, const std::string& path, const std::string& body, int* status,
          nlohmann::json* reply, std::string* error) {
    Connection connection;
    if (!connection.Connect(error)) return false;
    std::string request =
        method + " " + path + " HTTP/1.1\r\n" + connection.Headers() + "Connection: close\r\n";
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
    if (!ReadBody(connection, head, &text, error)) return false;
    *status = head.status;
    *reply = nlohmann::json::parse(text, nullptr, false);
    // The parser was told not to throw; bad JSON gives a discarded value instead.
    if (reply->is_discarded()) {
        *error = "the hub's answer is not JSON";
        return false;
    }
    // Comes after parsing because a refusal explains itself in the JSON's "error" text. Only 200
    // counts as success; another status without such a text is reported by its number.
    if (head.status != 200) {
        *error = reply->is_object() && reply->contains("error") && (*reply)["error"].is_string()
                     ? (*reply)["error"].get<std::string>()
                     : "the hub answered " + std::to_string(head.status);
        return false;
    }
    return true;
}

namespace {

// The card's state in ReadAll's layout.
bool ToInputs(const nlohmann::json& state, CardInputs* out) {
    // at() and get() throw on a missing key, a short array or a wrong type, so one handler covers
    // every mismatch. `out` may be partly filled by then, so callers must not use it after false.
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
        // Card 0 is a valid card, so the number is stored one higher and 0 is left to mean that
        // the card is not open.
        out->values[ReadAllValue(tavik::kInCard)] = out->status == "open" ? card + 1 : 0;
        out->values[ReadAllValue(tavik::kInAnalog1)] = inputs.at("analog").at(0).get<int>();
        out->values[ReadAllValue(tavik::kInAnalog2)] = inputs.at("analog").at(1).get<int>();
        for (int c = 1; c <= 2; ++c) {
            const int count = inputs.at("counters").at(static_cast<std::size_t>(c - 1)).get<int>();
            const std::size_t low = ReadAllValue(tavik::CounterLowByte(c));
            // A count of 300 becomes 44 in the low byte and 1 in the high one, as 1 * 256 + 44.
            // Bits above the 16th are dropped.
            out->values[low] = count & 255;
            out->values[low + 1] = (count >> 8) & 255;
        }
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

// Success is the card number itself, which may be 0, so callers must test for a negative result.
// `error` is set for -2 but not for -1.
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
    if (!connection.Send("GET /api/events HTTP/1.1\r\n" + connection.Headers() + "\r\n", error))
        return false;
    Head head;
    if (!ReadHead(connection, &head, kAnswerMs, error)) return false;
    if (head.status != 200) {
        *error = "the hub refused the event stream (" + std::to_string(head.status) + ")";
        return false;
    }
    // Events need not line up with chunks: text keeps an unfinished event until the rest of it
    // arrives.
    std::string text;
    std::string piece;
    bool finished = false;
    auto last = std::chrono::steady_clock::now();
    while (!stop()) {
        // Short waits, so that a stop request is seen promptly.
        std::string wait_error;
        // Waits only when nothing is buffered, since one Fill may have brought several chunks and
        // the next would otherwise lie unread until more data came.
        if (connection.buffer().empty() && !connection.Fill(200, &wait_error)) {
            // A timeout is told from a lost connection by Fill's message alone, so every
            // platform's Fill must use this very text.
            if (wait_error != kNoAnswerInTime) {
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
        // Any chunk counts as a sign of life, also one that holds only a keep-alive or another
        // card's event.
        last = std::chrono::steady_clock::now();
        text += piece;
        std::size_t end;
        while ((end = text.find("\n\n")) != std::string::npos) {
            const std::string event = text.substr(0, end);
            text.erase(0, end + 2);
            const std::size_t data = event.find("data: ");
            // Blocks without a data line, or without a card state in it, are passed over and do
            // not end the stream.
            if (data == std::string::npos) continue;
            const nlohmann::json parsed =
                nlohmann::json::parse(event.substr(data + 6), nullptr, false);
            if (parsed.is_discarded() || !parsed.contains("state")) continue;
            const nlohmann::json& state = parsed["state"];
            if (state.value("card", -1) != card) continue;
            CardInputs inputs;
            if (!ToInputs(state, &inputs)) continue;
            // The caller has seen enough: this is success, like a stop request, while a stream
            // that ends by itself gives false.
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
        // Boards are added behind whatever `out` already holds, and those read before a malformed
        // entry remain in it when the result is false.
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

}  // namespace tavik::hubclient
