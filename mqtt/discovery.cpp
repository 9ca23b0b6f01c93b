/*
 * Turns the board's item table and the configuration into retained MQTT discovery messages, each a
 * topic with a JSON payload. One pass over core::ITEMS asks Commands which items take commands,
 * and that answer picks the component, which in turn decides the topic and several of the
 * payload's keys. Where the configuration can change an item's component, an empty payload for the
 * unused one goes first. Nothing is published here: the caller gets the list in the order it is to
 * be sent.
 */
#include "discovery.h"

#include "commands.h"
#include "items.h"
#include "link.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kestrun::mqtt {

using core::Group;
using core::Item;
using core::Kind;

namespace {

// The entity a user expects for an item, taking commands or only showing it.
std::string Component(const Item &item, bool commanded)
{
    // Tested before the kind, so an input stays a binary sensor whatever its kind and even if
    // commanded is true.
    if (item.group == Group::Input)
        return "binary_sensor";
    switch (item.kind) {
    case Kind::Level:
    case Kind::Power:
    case Kind::Enable: return commanded ? "switch" : "binary_sensor";
    case Kind::LedMode:
    case Kind::Time: return commanded ? "select" : "sensor";
    }
    return "sensor";
}

// What a select offers: every word the item's state topic can show.
std::vector<std::string> Options(const Item &item)
{
    std::vector<std::string> options;
    // Only this kind has its times table dereferenced, so every Time item must have one. Other
    // kinds offer their two state words, off first.
    if (item.kind == Kind::Time) {
        for (const board::TimeCode &time : *item.times)
            options.emplace_back(time.word);
    } else {
        const auto [off, on] = core::State_Words(item);
        options = {std::string(off), std::string(on)};
    }
    return options;
}

bool Listed(const std::vector<const Item *> &items, const Item &item)
{
    // Compares addresses, not contents: a copy of an item is never found, so callers must pass the
    // element of core::ITEMS itself.
    return std::find(items.begin(), items.end(), &item) != items.end();
}

} // namespace

std::string Node_Id(std::string_view boardId)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string node = "kestrun_";
    for (const char c : boardId) {
        // Where char is signed, a byte from 0x80 up would be negative and its shift would index
        // before HEX. As unsigned, 0xc3 gives "_c3".
        const auto byte = static_cast<unsigned char>(c);
        // '_' is left out because it starts an escape. If it passed through, "a.b" and "a_2eb"
        // would both end in "a_2eb"; as it is, the second becomes "a_5f2eb".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            node += c;
        } else {
            node += '_';
            node += HEX[byte >> 4];
            node += HEX[byte & 0x0f];
        }
    }
    return node;
}

std::vector<DiscoveryMessage> Discovery_Messages(const Config &config, std::string_view version)
{
    const std::string base = config.Base();
    const std::string node = Node_Id(config.boardId);
    const Commands taken(config.allowWatchdog, config.allowPowerDelays);
    // Items whose commands the configuration switches on or off: an entity an
    // earlier configuration published for them under the other component is
    // removed, or Home Assistant would show both.
    const Commands most(true, true), least(false, false);

    // The same object goes into every entity, and its one identifier is what makes Home Assistant
    // group them under a single device.
    const nlohmann::json device{{"identifiers", {node}},
                                {"name", "Kestrun " + config.boardId},
                                {"manufacturer", "Kestrun"},
                                {"model", "Kestrun board I/O"},
                                {"sw_version", version}};
    const nlohmann::json origin{{"name", "kestrun-mqtt"}, {"sw_version", version}};
    const auto topic = [&](const std::string &component, const Item &item) {
        return config.homeassistantPrefix + "/" + component + "/" + node + "/" + std::string(item.word) + "/config";
    };

    std::vector<DiscoveryMessage> messages;
    for (const Item &item : core::ITEMS) {
        const bool commanded = Listed(taken.Items(), item);
        // An item that both extremes list, or neither does, has the same component under every
        // configuration and needs no removal.
        const bool switchable = Listed(most.Items(), item) && !Listed(least.Items(), item);
        // The watchdog's register is never read here: without its commands
        // there would be nothing to show.
        const bool shown = item.group != Group::Watchdog || commanded;
        // For a shown item this clears the opposite component: a commanded Enable item empties its
        // binary_sensor topic, then publishes a switch. A hidden watchdog item clears its
        // commanded component instead, which is why this comes before the skip below.
        if (switchable)
            messages.push_back({topic(Component(item, shown ? !commanded : true), item), ""});
        if (!shown)
            continue;

        const std::string component = Component(item, commanded);
        const std::string state = base + "/" + std::string(item.topic);
        nlohmann::json entity{{"name", item.name},
                              {"unique_id", node + "_" + std::string(item.word)},
                              {"state_topic", state},
                              {"availability_topic", base + "/status"},
                              {"payload_available", "online"},
                              {"payload_not_available", "offline"},
                              {"qos", QOS},
                              {"device", device},
                              {"origin", origin}};
        if (commanded)
            entity["command_topic"] = state + "/set";
        // A setting is configuration where it takes commands; shown only,
        // it is a diagnostic (Home Assistant takes no read-only
        // configuration entity).
        if (item.group == Group::Setting || item.group == Group::Watchdog)
            entity["entity_category"] = commanded ? "config" : "diagnostic";
        // A binary sensor matches these words against its state topic. A switch sends them as
        // commands, and its state_on and state_off name the words its state topic shows.
        if (component == "switch" || component == "binary_sensor") {
            const auto [off, on] = core::State_Words(item);
            entity["payload_on"] = on;
            entity["payload_off"] = off;
            if (component == "switch") {
                entity["state_on"] = on;
                entity["state_off"] = off;
            }
        }
        if (component == "select")
            entity["options"] = Options(item);
        // Matched by address too, so core::Ignition() has to refer to the table's own element.
        if (&item == &core::Ignition())
            entity["device_class"] = "power";
        messages.push_back({topic(component, item), entity.dump()});
    }
    // The board's health (a read that fails) as a problem.
    const nlohmann::json health{{"name", "Board health"},
                                {"unique_id", node + "_health"},
                                {"state_topic", base + "/health"},
                                {"value_template", "{{ 'OFF' if value == 'ok' else 'ON' }}"},
                                {"device_class", "problem"},
                                {"entity_category", "diagnostic"},
                                {"availability_topic", base + "/status"},
                                {"payload_available", "online"},
                                {"payload_not_available", "offline"},
                                {"qos", QOS},
                                {"device", device},
                                {"origin", origin}};
    // Sent under every configuration. Its template turns any word but "ok" into ON, a problem. No
    // item's word may be "health", or both would have the same unique_id.
    messages.push_back({config.homeassistantPrefix + "/binary_sensor/" + node + "/health/config", health.dump()});
    return messages;
}

} // namespace kestrun::mqtt
