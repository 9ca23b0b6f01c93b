// The board as the daemon last saw it: every item's value as last read (the
// watchdog's as last set here: its register is never read, every read
// restarts its count), and whether the last read failed. A format publishes
// from here; the daemon's poll keeps it up to date.
#pragma once

#include "items.h"
#include "session.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace kestrun::mqtt {

class Mirror {
public:
    explicit Mirror(bool allowWatchdog) : allowWatchdog_(allowWatchdog) {}

    // As last read or set; nothing before the board could be read.
    std::optional<int> Value(const core::Item &item) const { return known_[Index(item)]; }
    // Whether the item is published: the watchdog's only once a command
    // here has set it, and only where commands may.
    bool Shown(const core::Item &item) const;

    // The whole board in one pass, never the watchdog's register; nothing
    // when it failed (logged once until the board can be read again).
    std::optional<Board_State> Read(core::BoardSession &board);
    // The board's health in words: "ok", or "read failing: <why>" while
    // reads fail. Health_Changed() is true once after every change of it.
    const std::string &Health() const { return health_; }
    bool Health_Changed() { return std::exchange(healthChanged_, false); }

    // What taking a value meant.
    enum class Noted {
        Same,   // nothing new
        First,  // the first value known for the item: no change to tell of
        Changed // a change
    };
    Noted Note(const core::Item &item, int value);

private:
    void Set_Health(std::string health);
    static std::size_t Index(const core::Item &item) { return static_cast<std::size_t>(&item - core::ITEMS.data()); }

    bool allowWatchdog_;
    bool failing_ = false; // the last read of the board failed
    std::string health_ = "ok";
    bool healthChanged_ = false;
    std::array<std::optional<int>, core::ITEM_COUNT> known_;
};

} // namespace kestrun::mqtt
