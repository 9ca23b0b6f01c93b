// The ignition power-off's announcement as a retained topic: `kestrun-io
// power run` keeps its state in a small JSON file ({"state":"pending",
// "deadline":...}), which the daemon publishes as <prefix>/<board_id>/power
// whenever it changes, and on every connection. No file, no message: the
// topic's retained message is cleared.
#pragma once

#include "discovery.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <ctime>

namespace kestrun::mqtt {

// Where the unit kestrun-ignition-poweroff.service has it; the environment
// variable KESTRUN_POWER_STATE_FILE names another.
inline constexpr const char *DEFAULT_POWER_STATE_FILE = "/run/kestrun-io-power/state";
std::string Power_State_File();

// The payload for the file's content: the JSON object again (one line),
// when it is one with a "state" string; nothing otherwise.
std::optional<std::string> Power_Payload(std::string_view content);

class PowerState {
public:
    explicit PowerState(std::string path) : path_(std::move(path)) {}

    // Looks at the file (a stat() while it stays as it was); true when the
    // payload changed since the last look.
    bool Update();
    // "" while there is no file (or none that makes sense).
    const std::string &Payload() const { return payload_; }

private:
    std::string path_;
    std::string payload_;
    // What the file was at the last look, to read it only when it changed.
    ino_t inode_ = 0;
    timespec modified_{};
    off_t size_ = -1;
};

// Home Assistant's sensor for the topic, on the board's device.
DiscoveryMessage Power_Discovery(const Config &config, std::string_view version);

} // namespace kestrun::mqtt
