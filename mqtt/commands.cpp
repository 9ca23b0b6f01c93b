#include "commands.h"

#include "cli.h"

namespace kestrun::mqtt {

using core::InvalidInput;
using core::InvalidValue;
using core::Item;

namespace {

// The settings that let items be set remotely (the items' `permission`),
// and what the refusal calls their items.
struct Permission {
    std::string_view setting;
    std::string_view what;
};
constexpr Permission PERMISSIONS[] = {{"allow_watchdog", "the watchdog is"},
                                      {"allow_power_delays", "the power delays are"}};

} // namespace

bool Is_Plain_Word(std::string_view payload)
{
    if (payload.empty() || payload.size() > MAX_PAYLOAD)
        return false;
    for (char c : payload)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

Commands::Commands(bool allowWatchdog, bool allowPowerDelays) : watchdog_(allowWatchdog), delays_(allowPowerDelays)
{
    for (const Item &item : core::ITEMS)
        if (item.Settable() && Allowed(item))
            items_.push_back(&item);
}

bool Commands::Allowed(const Item &item) const
{
    if (item.permission.empty())
        return true;
    if (item.permission == "allow_watchdog")
        return watchdog_;
    if (item.permission == "allow_power_delays")
        return delays_;
    return false; // a setting this daemon does not have allows nothing
}

Order Commands::Parse(const std::string &topic, std::string_view payload) const
{
    const Item *item = nullptr;
    for (const Item *candidate : items_)
        if (candidate->topic == topic)
            item = candidate;
    if (item == nullptr) {
        for (const Item &other : core::ITEMS) {
            if (other.topic != topic || !other.Settable())
                continue;
            if (Allowed(other))
                continue;
            std::string what = "'" + topic + "' is";
            for (const Permission &permission : PERMISSIONS)
                if (permission.setting == other.permission)
                    what = permission.what;
            throw InvalidInput(what + " not remotely settable here (" + std::string(other.permission) + " is off)");
        }
        throw InvalidInput("unknown command");
    }
    if (!Is_Plain_Word(payload))
        throw InvalidValue("malformed value: expected one word of at most " + std::to_string(MAX_PAYLOAD) +
                           " printable ASCII characters");
    // A power delay's own topic takes its times too, as kestrun-io does.
    if (const Item *time = core::Time_Of(*item)) {
        const auto [target, value] = core::Parse_Delay(*item, *time, payload);
        return {target, value};
    }
    return {item, core::Parse_Value(*item, payload)};
}

} // namespace kestrun::mqtt
