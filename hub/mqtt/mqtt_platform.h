// What the MQTT adapter and its configuration need of the platform: which broker URLs it can
// reach, the host's name, the TLS files' checks, and the adapter's wait on the broker's socket
// and a wake-up from other threads. One implementation file per platform.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tavik::hub::mqtt_platform {

// Why a broker URL of this scheme ("unix:", "mqtts://", "mqtt://") cannot be used in this
// build, or nothing when it can.
std::optional<std::string> SchemeRefused(const std::string& scheme);

// The host's name as the system gives it; empty when it cannot be told.
std::string HostName();

// A file that the client library reads itself: it must be a file there, and a secret one (a
// private key) the user's own and unreadable by others.
std::optional<std::string> CheckFile(const std::string& path, bool secret);

// The adapter's thread waits here for the broker's socket or for a Wake from another thread.
class Waiter {
  public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Makes the wake-up; the reason when it cannot be made.
    std::optional<std::string> Open();
    // From any thread: the next Wait returns at once. Wakes that come together return once.
    void Wake();

    struct Ready {
        bool woken = false;
        bool readable = false;  // or the socket failed or was closed: a read tells which
        bool writable = false;
    };
    // Waits up to `timeout_ms` for the wake-up or `socket` (none when negative); false with
    // `error` set when the wait itself failed. A wake-up seen is taken.
    bool Wait(int socket, bool want_write, int timeout_ms, Ready* ready, std::string* error);

    // Whether `socket` has more to read now.
    static bool Readable(int socket);
    // Waits up to `timeout_ms` for `socket` to take more (or to fail).
    static bool Writable(int socket, int timeout_ms);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavik::hub::mqtt_platform
