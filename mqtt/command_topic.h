// A command as it comes on the daemon's own topics: <base>/<name>/set with
// the value as the payload, answered with a JSON result ({"command",
// "value", "result", "reason", "time"}) that the daemon publishes on
// <base>/result.
#pragma once

#include "format.h"
#include "inbox.h"

#include <optional>
#include <string>

namespace kestrun::mqtt {

// Carries out a message on one of the command topics under `base` and
// returns its JSON result; nothing to answer for a topic that is no command
// of ours, or an empty payload (a retained command cleared). Logs what it did.
std::optional<std::string> Take_Command(const std::string &base, const Incoming &message, const CarryOut &carryOut);

} // namespace kestrun::mqtt
