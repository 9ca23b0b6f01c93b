// The commands the daemon takes on <base>/<topic>/set topics: one per
// settable item of the board's item table, with the table's words, so that
// a value is accepted or refused the same way here as by kestrun-io.
#pragma once

#include "items.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestrun::mqtt {

// What an accepted command writes.
struct Order {
    const core::Item *item = nullptr;
    int value = 0;
};

// A command's payload may be at most this long.
inline constexpr std::size_t MAX_PAYLOAD = 32;

class Commands {
public:
    // The watchdog and the power delays take commands only when allowed.
    Commands(bool allowWatchdog, bool allowPowerDelays);

    // The items that take commands, in the table's order.
    const std::vector<const core::Item *> &Items() const { return items_; }

    // The order for a payload on <base>/<topic>/set, where <topic> is an
    // item's topic or its word; a command that is unknown (the reason names
    // the nearest known one), not allowed, or whose value is malformed or
    // invalid throws a core::InvalidInput saying why, before anything is
    // written.
    Order Parse(const std::string &topic, std::string_view payload) const;

    // Whether the item's permission (if it needs one) is given.
    bool Allowed(const core::Item &item) const;

private:
    std::string Unknown(const std::string &name) const;

    bool watchdog_;
    bool delays_;
    std::vector<const core::Item *> items_;
};

// Whether a payload is one short line of printable ASCII, which is all any
// command takes; anything else is refused without being quoted.
bool Is_Plain_Word(std::string_view payload);

} // namespace kestrun::mqtt
