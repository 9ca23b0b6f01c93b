#include "commands.h"

#include "cli.h"

#include <algorithm>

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

// A command names its item by its topic (power-off-delay/time) or by its
// word, as kestrun-io takes it (power-off-delay-time).
bool Names(std::string_view name, const Item &item) { return name == item.topic || name == item.word; }

// How many characters to insert, delete or replace to make one text the other.
std::size_t Edit_Distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replaced = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, replaced});
        }
    }
    return row[b.size()];
}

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

// Names the nearest command taken here; a name that is no plain word is
// not quoted back.
std::string Commands::Unknown(const std::string &name) const
{
    std::string_view nearest;
    std::size_t best = std::string::npos;
    for (const Item *item : items_)
        for (const std::string_view known : {item->topic, item->word})
            if (const std::size_t distance = Edit_Distance(name, known); distance < best) {
                best = distance;
                nearest = known;
            }
    std::string text = Is_Plain_Word(name) ? "unknown command '" + name + "'" : "unknown command";
    if (!nearest.empty())
        text += "; did you mean '" + std::string(nearest) + "'?";
    return text;
}

Order Commands::Parse(const std::string &topic, std::string_view payload) const
{
    const Item *item = nullptr;
    for (const Item *candidate : items_)
        if (Names(topic, *candidate))
            item = candidate;
    if (item == nullptr) {
        for (const Item &other : core::ITEMS) {
            if (!Names(topic, other) || !other.Settable())
                continue;
            if (Allowed(other))
                continue;
            std::string what = "'" + topic + "' is";
            for (const Permission &permission : PERMISSIONS)
                if (permission.setting == other.permission)
                    what = permission.what;
            throw InvalidInput(what + " not remotely settable here (" + std::string(other.permission) + " is off)");
        }
        throw InvalidInput(Unknown(topic));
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
