// The card commands the hub takes: what each is, where it is asked (HTTP path under
// /api/cards/N/, MQTT topic under <base>/card/N/), its channel and value ranges and the words its
// messages use. The HTTP API, the MQTT adapter and the tavik command read them here, so each
// limit and each message exists once. Header only: the tavik command uses it on every platform.
#pragma once

#include <string>

namespace tavik::hub {

// The board's debounce value stops growing near 7.4 s; 10 s leaves room and bounds what a
// client may push.
inline constexpr int kDebounceMaxMs = 10000;

struct CardCommand {
    const char* what;        // what it does
    const char* http_path;   // under /api/cards/N/; {n} stands for the channel
    const char* mqtt_topic;  // under <base>/card/N/; {n} stands for the channel
    const char* channel;     // what a channel is called in messages ("output"); null: none
    int channel_max;         // channels 1..channel_max (0: none)
    const char* value;       // what the value is called in messages; null: none
    int value_max;           // values 0..value_max
};

inline constexpr CardCommand kOutputsCommand{
    "set every digital output", "digital", "outputs/set", nullptr, 0, "the output byte", 255};
inline constexpr CardCommand kOutputCommand{
    "switch one digital output", "digital/{n}", "output/{n}/set", "output", 8, nullptr, 0};
inline constexpr CardCommand kLevelsCommand{
    "set both analog outputs", "analog", nullptr, nullptr, 0, "a level", 255};
inline constexpr CardCommand kLevelCommand{"set one analog output",
                                           "analog/{n}",
                                           "analog_output/{n}/set",
                                           "analog output",
                                           2,
                                           "a level",
                                           255};
inline constexpr CardCommand kResetCommand{
    "reset a counter", "counters/{n}/reset", "counter_reset/{n}/set", "counter", 2, nullptr, 0};
inline constexpr CardCommand kDebounceCommand{"set a counter's debounce time",
                                              "counters/{n}/debounce",
                                              "debounce/{n}/set",
                                              "counter",
                                              2,
                                              "milliseconds",
                                              kDebounceMaxMs};

inline constexpr const CardCommand* kCardCommands[] = {&kOutputsCommand, &kOutputCommand,
                                                       &kLevelsCommand,  &kLevelCommand,
                                                       &kResetCommand,   &kDebounceCommand};

// "the output must be 1..8"
inline std::string ChannelMessage(const CardCommand& command) {
    return std::string("the ") + command.channel + " must be 1.." +
           std::to_string(command.channel_max);
}
// "the output byte 0..255"
inline std::string ValueRange(const CardCommand& command) {
    return std::string(command.value) + " 0.." + std::to_string(command.value_max);
}

inline bool ChannelInRange(const CardCommand& command, int channel) {
    return channel >= 1 && channel <= command.channel_max;
}

}  // namespace tavik::hub
