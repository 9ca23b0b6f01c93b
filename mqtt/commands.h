// The commands the daemon takes on <base>/<name>/set topics, read with the
// same parsers as kestrun-io's command line, so that a value is accepted or
// refused the same way by both.
#pragma once

#include "settings.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::mqtt {

// What an accepted command writes, and the state topics (under the board's
// base) that show it once written.
struct Order {
    const tools::Setting *setting = nullptr;
    int argument = 0;
    std::vector<std::pair<std::string, std::string>> state; // topic name, value
};

// A command's payload may be at most this long.
inline constexpr std::size_t MAX_PAYLOAD = 32;

class Commands {
public:
    // The watchdog and the power delays take commands only when allowed.
    Commands(bool allowWatchdog, bool allowPowerDelays);

    // The names of the command topics, e.g. "gpo1", "wdt/timeout".
    const std::vector<std::string> &Names() const { return names_; }

    // The order for a payload on <base>/<name>/set; a command that is
    // unknown, not allowed, or whose value is malformed or invalid throws a
    // tools::UsageError saying why, before anything is written.
    Order Parse(const std::string &name, std::string_view payload) const;

    // The state topics a full report shows before any command was taken:
    // every state topic with "unknown", since the board's settings cannot be
    // read back.
    std::vector<std::string> State_Names() const;

private:
    bool watchdog_;
    bool delays_;
    std::vector<std::string> names_;
};

// Whether a payload is one short line of printable ASCII, which is all any
// command takes; anything else is refused without being quoted.
bool Is_Plain_Word(std::string_view payload);

} // namespace kestrun::mqtt
