#include "command_topic.h"

#include "cli.h"
#include "commands.h"
#include "log.h"
#include "outbox.h"

#include <nlohmann/json.hpp>

namespace kestrun::mqtt {

std::optional<std::string> Take_Command(const std::string &base, const Incoming &message, const CarryOut &carryOut)
{
    const std::string prefix = base + "/", suffix = "/set";
    if (!message.topic.starts_with(prefix) || !message.topic.ends_with(suffix) ||
        message.topic.size() < prefix.size() + suffix.size())
        return std::nullopt; // not subscribed to: nothing of ours
    const std::string name = message.topic.substr(prefix.size(), message.topic.size() - prefix.size() - suffix.size());
    const bool plain = !message.oversized && Is_Plain_Word(message.payload);
    // Every command name is a plain word; any other topic level is neither
    // echoed nor logged as it is.
    const bool plainName = Is_Plain_Word(name);
    const std::string shownName = plainName ? name : "(malformed)";
    if (message.payload.empty() && !message.oversized) {
        // What clearing a retained command sends (mosquitto_pub -r -n):
        // never a command, and nothing to answer.
        Log(shownName + "/set: an empty payload (a retained command cleared): ignored");
        return std::nullopt;
    }
    nlohmann::json result{{"command", plainName ? nlohmann::json(name) : nlohmann::json(nullptr)},
                          {"value", plain ? nlohmann::json(message.payload) : nlohmann::json(nullptr)}};
    try {
        // A retained command would be carried out again on every
        // connection, long after whoever sent it meant it.
        if (message.retained)
            throw core::InvalidInput("retained commands are not carried out");
        // Its value is malformed, whatever the command (the topic's refusal
        // comes first, as for any other value).
        carryOut(name, message.oversized ? std::string_view("\n") : message.payload);
        result["result"] = "accepted";
    } catch (const core::InvalidInput &why) {
        result["result"] = "rejected";
        result["reason"] = why.what();
    } catch (const core::Failure &why) {
        result["result"] = "failed";
        result["reason"] = why.what();
    }
    result["time"] = core::Format_Timestamp(Clock::now());
    Log(shownName + "/set " + (plain ? message.payload : "(malformed)") + ": " + result["result"].get<std::string>() +
        (result.contains("reason") ? ": " + result["reason"].get<std::string>() : ""));
    return result.dump();
}

} // namespace kestrun::mqtt
