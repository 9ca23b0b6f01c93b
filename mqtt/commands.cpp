#include "commands.h"

#include "cli.h"

namespace kestrun::mqtt {

using core::Group;
using core::InvalidInput;
using core::InvalidValue;
using core::Item;

namespace {

bool Is_Power_Delay(const Item &item) { return item.word.starts_with("power-"); }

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
    for (const Item &item : core::ITEMS) {
        if (!item.Settable())
            continue;
        if (item.group == Group::Watchdog && !watchdog_)
            continue;
        if (Is_Power_Delay(item) && !delays_)
            continue;
        items_.push_back(&item);
    }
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
            if (other.group == Group::Watchdog)
                throw InvalidInput("the watchdog is not remotely settable here (allow_watchdog is off)");
            if (Is_Power_Delay(other))
                throw InvalidInput("the power delays are not remotely settable here (allow_power_delays is off)");
        }
        throw InvalidInput("unknown command");
    }
    if (!Is_Plain_Word(payload))
        throw InvalidValue("malformed value: expected one word of at most " + std::to_string(MAX_PAYLOAD) +
                           " printable ASCII characters");
    // A power delay's own topic takes its times too, as kestrun-io does.
    if (Is_Power_Delay(*item) && item->kind == core::Kind::Enable) {
        const Item &time = core::Item_Named(std::string(item->word) + "-time");
        const auto [target, value] = core::Parse_Delay(*item, time, payload);
        return {target, value};
    }
    return {item, core::Parse_Value(*item, payload)};
}

} // namespace kestrun::mqtt
