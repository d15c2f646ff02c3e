// The history, streamed a page at a time as JSON or CSV.
#include <charconv>
#include <cstdio>
#include <memory>

#include "api.h"
#include "api_parts.h"
#include "log.h"

namespace tavik::hub {
namespace {

// The longest 32-bit int, "-2147483648", takes 11 characters, so the buffer always suffices and
// the error code needs no look. std::to_chars writes no terminating zero, hence the append up to
// result.ptr.
void AppendNumber(std::string& out, int value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// The order of the values must stay that of the columns in kCsvHeader; a change to one needs the
// same change in the other.
void AppendCsvLine(std::string& out, const Sample& s, TimeFormatter& times) {
    out += times.Format(s.time_ms);
    const int values[] = {
        s.card,        s.digital_inputs,  s.analog[0],         s.analog[1],        s.counters[0],
        s.counters[1], s.digital_outputs, s.analog_outputs[0], s.analog_outputs[1]};
    for (int value : values) {
        out += ',';
        AppendNumber(out, value);
    }
    out += '\n';
}

// The card is written per sample only when the answer covers all cards; otherwise the head of the
// answer names it once.
void AppendJsonSample(std::string& out, const Sample& s, bool with_card, TimeFormatter& times) {
    out += '{';
    if (with_card) {
        out += "\"card\":";
        AppendNumber(out, s.card);
        out += ',';
    }
    out += "\"time\":\"";
    out += times.Format(s.time_ms);
    out += "\",\"digital_inputs\":";
    AppendNumber(out, s.digital_inputs);
    out += ",\"analog\":[";
    AppendNumber(out, s.analog[0]);
    out += ',';
    AppendNumber(out, s.analog[1]);
    out += "],\"counters\":[";
    AppendNumber(out, s.counters[0]);
    out += ',';
    AppendNumber(out, s.counters[1]);
    out += "],\"digital_outputs\":";
    AppendNumber(out, s.digital_outputs);
    out += ",\"analog_outputs\":[";
    AppendNumber(out, s.analog_outputs[0]);
    out += ',';
    AppendNumber(out, s.analog_outputs[1]);
    out += "]}";
}

// Columns count from 1 and the arrays from 0: analog1 is analog[0].
constexpr char kCsvHeader[] =
    "time,card,digital_inputs,analog1,analog2,counter1,counter2,digital_outputs,analog_out1,"
    "analog_out2\n";

}  // namespace

using namespace api_parts;

// Everything that can be refused with a status is checked here, before the producer exists. The
// database is queried only when the producer is called, so a failure from then on can no longer
// change the status.
ApiResponse ApiHandler::History(const ApiRequest& request) {
    // Left empty, it asks for all cards.
    std::optional<int> card;
    if (const auto text = Param(request, "card")) {
        card = SmallNumber(*text);
        if (!card || *card >= kCardCount) return Error(404, "no card " + std::string(*text));
    }
    const std::int64_t now = NowMillis();
    // The default start is one hour (3,600,000 ms) before now, not before "to". A request with
    // only a "to" of two hours ago thus has its start after its end and gets a 400.
    std::int64_t from = now - 3600 * 1000;
    std::int64_t to = now;
    if (const auto text = Param(request, "from")) {
        const auto parsed = ParseTime(*text);
        if (!parsed) return Error(400, "\"from\" must be an ISO 8601 time or milliseconds");
        from = *parsed;
    }
    if (const auto text = Param(request, "to")) {
        const auto parsed = ParseTime(*text);
        if (!parsed) return Error(400, "\"to\" must be an ISO 8601 time or milliseconds");
        to = *parsed;
    }
    if (from > to) return Error(400, "\"from\" is after \"to\"");
    std::string format = "json";
    if (const auto text = Param(request, "format")) format = std::string(*text);
    if (format != "json" && format != "csv") return Error(400, "\"format\" must be json or csv");
    if (history_ == nullptr) return Error(503, "history is off");
    if (const std::string problem = history_->Problem(); !problem.empty()) {
        return Error(503, "history is not available: " + problem);
    }
    // Each answer reads its whole span from the database: only a few are made at once. The
    // place is given back when the answer is done or dropped.
    if (exports_->fetch_add(1) >= config_.max_exports) {
        // fetch_add gave the count before this request: with a limit of 2, the first two see 0 and
        // 1 and go on, the third sees 2 and takes back its own addition.
        exports_->fetch_sub(1);
        Log(LogLevel::Warning,
            "a history request of %s turned away (%d are being "
            "answered)",
            request.client.c_str(), config_.max_exports);
        return Error(503, "too many history requests are being answered; try again soon");
    }
    // A shared_ptr runs its deleter even for a null pointer, once the last copy is gone. The
    // producer holds a copy, so the place stays taken as long as the producer or a copy of it
    // exists. The deleter shares ownership of the counter, which may thus outlive the handler.
    std::shared_ptr<void> place(nullptr, [exports = exports_](void*) { exports->fetch_sub(1); });
    ApiResponse response;
    // The producers capture this pointer instead of the handler; the history itself must still
    // exist when they run.
    tavik::hub::History* history = history_;
    if (format == "csv") {
        response.content_type = "text/csv";
        response.headers.emplace_back("Content-Disposition",
                                      "attachment; filename=\"tavik-history.csv\"");
        response.producer = [history, card, from, to, place](const auto& write) {
            if (!write(kCsvHeader)) return;
            std::string chunk;
            TimeFormatter times;
            history->Query(card, from, to, [&](const std::vector<Sample>& page) {
                chunk.clear();
                for (const Sample& sample : page) AppendCsvLine(chunk, sample, times);
                // The writer's false, meaning that the client has gone, is handed back to Query.
                return write(chunk);
            });
        };
    } else {
        response.producer = [history, card, from, to, place](const auto& write) {
            std::string head =
                "{\"card\":" + (card ? std::to_string(*card) : "null") + ",\"samples\":[";
            if (!write(head)) return;
            // Kept outside the page callback so that commas also fall between pages: a page of two
            // samples and one of a single sample give "a,b" and then ",c".
            bool first = true;
            std::string chunk;
            TimeFormatter times;
            const bool ok = history->Query(card, from, to, [&](const std::vector<Sample>& page) {
                chunk.clear();
                for (const Sample& sample : page) {
                    if (!first) chunk += ',';
                    first = false;
                    AppendJsonSample(chunk, sample, !card, times);
                }
                return write(chunk);
            });
            // Either ending closes the array and the object, so a reader gets complete JSON and
            // finds a failed query in "error".
            write(ok ? "]}" : "],\"error\":\"the history could not be read to the end\"}");
        };
    }
    return response;
}

}  // namespace tavik::hub
