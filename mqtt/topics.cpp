#include "topics.h"

#include "command_topic.h"
#include "commands.h"
#include "discovery.h"
#include "log.h"

namespace kestrun::mqtt {

namespace {

// Whether a topic is `level` or under it.
bool Under(const std::string &topic, const std::string &level)
{
    return topic == level || topic.starts_with(level + "/");
}

} // namespace

Topics::Topics(const Config &config) : config_(config), base_(config.Base()) {}

Message Topics::Will() const { return {Topic("status"), "offline", true}; }

std::size_t Topics::Max_Incoming() const { return MAX_PAYLOAD; }

std::vector<Message> Topics::Offline() const { return {Will()}; }

void Topics::Connected(Link &link, const Mirror &mirror)
{
    // Every <name>/set and <name>/<part>/set topic, so that a command not
    // taken here is answered too, with why. MQTT 5 lets the broker keep the
    // retain flag of what it forwards, so that a retained command can be
    // told apart and refused, and keep back what was retained before we
    // subscribed: that is no command of now.
    if (const std::string failed = link.Subscribe({Topic("+/set"), Topic("+/+/set")}); !failed.empty())
        Log("could not subscribe to the command topics: " + failed);

    // The whole state on every connection: retained messages may have been
    // lost with a broker that restarted without persistence.
    link.Publish(Topic("status"), "online", true);
    // What an earlier run left of the watchdog's state is not known to be
    // true any more: removed, once, until a command here sets it.
    if (!cleared_)
        for (const core::Item *item : core::Items_In(core::Group::Watchdog))
            if (!mirror.Shown(*item))
                link.Publish(Topic(std::string(item->topic)), "", true);
    cleared_ = true;
    for (const core::Item &item : core::ITEMS)
        State(link, mirror, item);
    Health(link, mirror);
    if (config_.homeassistant)
        for (const DiscoveryMessage &message : Discovery_Messages(config_, KESTRUN_VERSION))
            link.Publish(message.topic, message.payload, true);
    Publish_Power(&link, true);
}

void Topics::State(Link &link, const Mirror &mirror, const core::Item &item)
{
    // Nothing known yet (the board could not be read since the start):
    // what the topic retains from before stays, and health says why.
    const std::optional<int> value = mirror.Value(item);
    if (value && mirror.Shown(item))
        link.Publish(Topic(std::string(item.topic)), core::Value_Word(item, *value), true);
}

void Topics::Health(Link &link, const Mirror &mirror) { link.Publish(Topic("health"), mirror.Health(), true); }

void Topics::Received(Link &link, const Incoming &message, const CarryOut &carryOut)
{
    const std::optional<std::string> result = Take_Command(base_, message, carryOut);
    if (!result)
        return;
    link.Publish(Topic("result"), *result, false);
    // MQTT 5: the answer goes where the sender asked too, with its
    // correlation data: below <base>/result/ (where a vehicle's ACL usually
    // lets it publish) or outside the board's topics, never on one of them
    // (a sender could make a result look like a state there) nor on Home
    // Assistant's.
    const std::string &to = message.responseTopic;
    if (to.empty())
        return;
    const bool ours = Under(to, base_) && !to.starts_with(Topic("result/"));
    if (ours || (config_.homeassistant && Under(to, config_.homeassistantPrefix)))
        Log("a command's response topic on the board's or Home Assistant's topics: answered on " + Topic("result") +
            " only");
    else if (!link.Respond(to, *result, message.correlation))
        Log("could not answer on a command's response topic");
}

std::optional<int> Topics::Event(Link &link, const Change &change)
{
    return link.Publish(Topic("events"), To_Json(change), false);
}

void Topics::Poll(Link *link) { Publish_Power(link, false); }

// The ignition power-off's announcement (power.h): when it changes, and on
// every connection with its discovery entry. No file clears the topic.
void Topics::Publish_Power(Link *link, bool connection)
{
    const bool changed = power_.Update();
    if (link == nullptr || (!changed && !connection))
        return;
    link->Publish(Topic("power"), power_.Payload(), true);
    if (connection && config_.homeassistant) {
        const DiscoveryMessage entry = Power_Discovery(config_, KESTRUN_VERSION);
        link->Publish(entry.topic, entry.payload, true);
    }
}

} // namespace kestrun::mqtt
