// Home Assistant's MQTT discovery for one board: an entity for every item of
// the board's item table, as a user expects to find it (outputs and module
// power as switches, the LED mode and the delay times as selects, inputs as
// binary sensors), read-only where this daemon takes no commands for it.
#pragma once

#include "config.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestrun::mqtt {

// The board's node id in discovery topics and unique ids: "kestrun_" and the
// board id with every character outside [A-Za-z0-9-] written as '_' and two
// hex digits ('.' as _2e, '_' itself as _5f). Different board ids always
// give different node ids, so no two boards' entities can take each other's
// place in Home Assistant.
std::string Node_Id(std::string_view boardId);

struct DiscoveryMessage {
    std::string topic;   // <homeassistant_prefix>/<component>/<node id>/<item>/config
    std::string payload; // JSON; empty to remove an entity an earlier configuration published
};

// Every discovery message for `config`, retained on every connection.
// `version` is this program's, for the device and the origin.
std::vector<DiscoveryMessage> Discovery_Messages(const Config &config, std::string_view version);

} // namespace kestrun::mqtt
