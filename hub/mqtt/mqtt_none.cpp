// The MQTT adapter where the hub is built without a broker client (Windows: Debian has no MinGW
// build of libmosquitto). The options are known, so that a command line written for another
// build is told plainly why it cannot work here, and nothing is started.
#include "mqtt_adapter.h"

namespace tavik::hub {
namespace {

constexpr const char* kNotHere =
    "MQTT is not available in this build of tavik-hub (the Windows build has no MQTT client "
    "library); the HTTP API, the panel and the history work as elsewhere";

}  // namespace

bool IsMqttOption(const std::string& name) {
    return name.rfind("--mqtt", 0) == 0 || name == "--no-mqtt-discovery";
}

std::optional<std::string> ApplyMqttOption(const std::string& name,
                                           const std::function<std::optional<std::string>()>&, bool,
                                           MqttOptions*) {
    return name + ": " + kNotHere;
}

std::optional<std::string> LoadMqttSettings(const MqttOptions&, MqttSettings*) {
    return std::string(kNotHere);
}

MqttAdapter::MqttAdapter(MqttSettings settings, CardControl& control)
    : settings_(std::move(settings)),
      control_(control),
      topics_(settings_.prefix, settings_.node, settings_.discovery_prefix),
      reconnect_(kFirstRetry, kLastRetry, std::chrono::milliseconds(0)) {}

MqttAdapter::~MqttAdapter() = default;

// Nothing is received here, so no reset id is ever looked up.
void MqttAdapter::KeepResetsIn(StateMemory*, const SavedState&) {}

std::optional<std::string> MqttAdapter::Init() {
    return std::string(kNotHere);
}

void MqttAdapter::Start(const std::array<CardState, kCardCount>&) {}
void MqttAdapter::Stop() {}
void MqttAdapter::OnCardEvent(const CardEvent&) {}

}  // namespace tavik::hub
