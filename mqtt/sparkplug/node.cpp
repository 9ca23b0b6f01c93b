/*
 * Builds the Sparkplug messages of the node and its optional device, and reads those a host sends.
 * Start_Session() sets the bdSeq, Birth() restarts the sequence and announces each metric with
 * name, alias and type, and Data() and Dropped() then refer to metrics by alias alone, so they
 * need a birth before them. Node and device messages draw on one counter, seq_. Host_State() and
 * Parse_Command() go the other way; the latter only translates a command into requests and carries
 * nothing out.
 */
#include "node.h"

#include <nlohmann/json.hpp>

namespace kestrun::mqtt::sparkplug {

using core::Item;
using core::Kind;
using std::chrono::system_clock;

namespace {

bool Is_Time(const Item &item) { return item.kind == Kind::Time; }

Value Item_Value(const Item &item, std::optional<int> value)
{
    // An unknown value stays empty; the metric around it still has its type, so a birth can
    // announce an item not read yet.
    if (!value)
        return std::monostate{};
    if (Is_Time(item))
        return core::Value_Word(item, *value);
    return *value != 0;
}

std::string Table_Words(const Item &item)
{
    if (!Is_Time(item)) {
        const auto [off, on] = core::State_Words(item);
        return std::string(off) + " " + std::string(on);
    }
    return core::Joined(*item.times);
}

std::string Table_Seconds(const Item &item)
{
    std::string seconds;
    // Durations of 5 and 60 give "5 60". item.times is dereferenced unchecked, so this is for time
    // items only.
    for (const board::TimeCode &code : *item.times)
        seconds += (seconds.empty() ? "" : " ") + std::to_string(code.time.count());
    return seconds;
}

Metric Text_Metric(std::string_view name, std::string value)
{
    Metric metric;
    metric.name = name;
    metric.type = DataType::String;
    metric.value = std::move(value);
    return metric;
}

} // namespace

Node::Node(Settings settings, std::string libraryVersion, std::string boardId)
    : settings_(std::move(settings)), libraryVersion_(std::move(libraryVersion)), boardId_(std::move(boardId))
{}

std::string Node::Topic(std::string_view type) const
{
    return std::string(NAMESPACE) + "/" + settings_.group + "/" + std::string(type) + "/" + settings_.node;
}

// Makes sense only with a device configured: without one the topic would end in a bare slash, so
// callers test settings_.device first.
std::string Node::Device_Topic(std::string_view type) const { return Topic(type) + "/" + settings_.device; }

std::string Node::State_Topic() const
{
    // An empty string means that no primary host is set; Edge::Subscriptions() leaves it out on
    // that ground.
    return settings_.primaryHost.empty() ? std::string() : std::string(NAMESPACE) + "/STATE/" + settings_.primaryHost;
}

std::vector<std::string> Node::Command_Topics() const
{
    std::vector<std::string> topics{Topic("NCMD")};
    if (!settings_.device.empty())
        topics.push_back(Device_Topic("DCMD"));
    return topics;
}

void Node::Start_Session(std::uint8_t bdSeq)
{
    bdSeq_ = bdSeq;
    seq_ = 0;
}

// Takes the bdSeq as an argument because a will is made before its connection exists, while bdSeq_
// still belongs to the session before. The payload gets no seq: a will is sent at a moment nobody
// can number in advance.
Message Node::Death(std::uint8_t bdSeq) const
{
    Payload payload;
    payload.timestamp = Milliseconds(system_clock::now());
    Metric seq;
    seq.name = BD_SEQ;
    seq.type = DataType::Int64;
    seq.value = std::uint64_t{bdSeq};
    payload.metrics.push_back(std::move(seq));
    return {Topic("NDEATH"), Encode(payload)};
}

// The place in the table plus one, so the first item has alias 1. The item must be a reference
// into core::ITEMS; for a copy the pointer difference would be meaningless.
std::uint64_t Node::Alias(const Item &item) { return static_cast<std::uint64_t>(&item - core::ITEMS.data()) + 1; }

Metric Node::Item_Metric(const Item &item, std::optional<int> value)
{
    Metric metric;
    metric.name = item.topic;
    metric.alias = Alias(item);
    metric.type = Is_Time(item) ? DataType::String : DataType::Boolean;
    metric.value = Item_Value(item, value);
    // The words a host may see or send go along as a property, since the type alone does not tell
    // them.
    metric.properties.push_back({"words", DataType::String, Table_Words(item)});
    if (Is_Time(item))
        metric.properties.push_back({"seconds", DataType::String, Table_Seconds(item)});
    return metric;
}

std::vector<Message> Node::Birth(const Values &values, std::uint64_t dropped, system_clock::time_point now)
{
    // Each birth restarts the count, also a rebirth on the same connection. NBIRTH carries 0; with
    // a device DBIRTH carries 1 and the first data 2, without one the first data carries 1.
    seq_ = 0;
    const std::uint64_t time = Milliseconds(now);
    Payload node;
    node.timestamp = time;
    node.seq = seq_;
    Metric bdSeq;
    bdSeq.name = BD_SEQ;
    bdSeq.type = DataType::Int64;
    bdSeq.value = std::uint64_t{bdSeq_};
    node.metrics.push_back(std::move(bdSeq));
    Metric rebirth;
    rebirth.name = REBIRTH;
    rebirth.alias = Rebirth_Alias();
    rebirth.type = DataType::Boolean;
    // Announced as false; a host asks for a rebirth by writing true to it.
    rebirth.value = false;
    node.metrics.push_back(std::move(rebirth));
    node.metrics.push_back(Text_Metric(LIBRARY_VERSION, libraryVersion_));
    node.metrics.push_back(Text_Metric(BOARD_ID, boardId_));
    Metric lost;
    lost.name = DROPPED;
    lost.alias = Dropped_Alias();
    lost.type = DataType::UInt64;
    lost.value = dropped;
    node.metrics.push_back(std::move(lost));

    Payload device;
    device.timestamp = time;
    // Without a device the items belong to the node itself and go into NBIRTH, which is therefore
    // encoded only after the loop.
    Payload &items = settings_.device.empty() ? node : device;
    for (const Item &item : core::ITEMS) {
        Metric metric = Item_Metric(item, values[static_cast<std::size_t>(&item - core::ITEMS.data())]);
        metric.timestamp = time;
        items.metrics.push_back(std::move(metric));
    }
    std::vector<Message> messages{{Topic("NBIRTH"), Encode(node)}};
    if (!settings_.device.empty()) {
        // The number is taken only when a DBIRTH really goes out; otherwise the sequence would
        // have a gap.
        device.seq = Next_Seq();
        messages.push_back({Device_Topic("DBIRTH"), Encode(device)});
    }
    return messages;
}

Message Node::Data(const Item &item, int value, system_clock::time_point seen, bool historical,
                   system_clock::time_point now)
{
    Payload payload;
    // Two times travel with a change: the payload has the moment of sending, the metric the moment
    // the change was seen. For a change that waited in the queue they can lie far apart.
    payload.timestamp = Milliseconds(now);
    payload.seq = Next_Seq();
    Metric metric;
    metric.alias = Alias(item);
    metric.timestamp = Milliseconds(seen);
    metric.type = Is_Time(item) ? DataType::String : DataType::Boolean;
    metric.historical = historical;
    metric.value = Item_Value(item, value);
    payload.metrics.push_back(std::move(metric));
    return {settings_.device.empty() ? Topic("NDATA") : Device_Topic("DDATA"), Encode(payload)};
}

Message Node::Dropped(std::uint64_t dropped, system_clock::time_point time, bool historical,
                      system_clock::time_point now)
{
    Payload payload;
    payload.timestamp = Milliseconds(now);
    payload.seq = Next_Seq();
    Metric metric;
    metric.alias = Dropped_Alias();
    metric.timestamp = Milliseconds(time);
    metric.type = DataType::UInt64;
    metric.historical = historical;
    metric.value = dropped;
    payload.metrics.push_back(std::move(metric));
    // Goes out under the node even when there is a device, because the count was announced in
    // NBIRTH.
    return {Topic("NDATA"), Encode(payload)};
}

// Increments first, so the message after a birth's 0 gets 1.
std::uint8_t Node::Next_Seq() { return ++seq_; } // wraps from 255 to 0

std::optional<bool> Node::Host_State(std::string_view payload)
{
    const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
    if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean())
        return std::nullopt;
    // A host's messages carry the time it made them: an older one than the
    // last taken is stale (a retained offline delivered after the online).
    if (state.contains("timestamp") && state["timestamp"].is_number_unsigned()) {
        const auto time = state["timestamp"].get<std::uint64_t>();
        // After a message of time 2000, one of 1500 is ignored, but another of 2000 still counts.
        // A message without an unsigned timestamp is taken as it comes and leaves hostTime_ alone.
        if (hostTime_ && time < *hostTime_)
            return std::nullopt;
        hostTime_ = time;
    }
    return state["online"].get<bool>();
}

// Returns nothing for a foreign topic or bytes that do not decode. Trouble with a single metric
// goes into the command's refused list instead, so that the other metrics still count.
std::optional<Node::Command> Node::Parse_Command(std::string_view topic, std::string_view bytes) const
{
    const bool toNode = topic == Topic("NCMD");
    const bool toDevice = !settings_.device.empty() && topic == Device_Topic("DCMD");
    if (!toNode && !toDevice)
        return std::nullopt;
    const std::optional<Payload> payload = Decode(bytes);
    if (!payload)
        return std::nullopt;
    // The items are the node's metrics, or its device's.
    const bool items = toDevice || settings_.device.empty();
    Command command;
    for (const Metric &metric : payload->metrics) {
        // For the log: the name if there is one, else the alias, such as "alias 3".
        const std::string shown = !metric.name.empty() ? metric.name
                                  : metric.alias       ? "alias " + std::to_string(*metric.alias)
                                                       : "(unnamed)";
        // Tested before the items and only on the node's topic; in a device command the same
        // metric ends as unknown.
        if (toNode && (metric.name == REBIRTH || (metric.name.empty() && metric.alias == Rebirth_Alias()))) {
            if (const bool *flag = std::get_if<bool>(&metric.value); flag && *flag)
                command.rebirth = true;
            else
                command.refused.push_back(shown + ": a rebirth takes the Boolean true");
            continue;
        }
        const Item *item = nullptr;
        // With a device configured, an item named in an NCMD is not looked up and is refused as
        // unknown. The alias counts only when the name is empty, so a wrong name is not rescued by
        // a matching alias.
        if (items)
            for (const Item &candidate : core::ITEMS)
                if ((!metric.name.empty() && candidate.topic == metric.name) ||
                    (metric.name.empty() && metric.alias == Alias(candidate)))
                    item = &candidate;
        if (item == nullptr) {
            command.refused.push_back(shown + ": unknown metric");
            continue;
        }
        // What counts is the kind of value the metric holds, not its declared type. A Boolean
        // becomes the word "1" or "0"; a time word is passed on unchecked, and whoever carries out
        // the request can still reject it.
        if (const bool *flag = std::get_if<bool>(&metric.value); flag && !Is_Time(*item))
            command.requests.push_back({item, *flag ? "1" : "0"});
        else if (const std::string *word = std::get_if<std::string>(&metric.value); word && Is_Time(*item))
            command.requests.push_back({item, *word});
        else
            command.refused.push_back(shown + ": expected a " + (Is_Time(*item) ? "String" : "Boolean") + " value");
    }
    return command;
}

} // namespace kestrun::mqtt::sparkplug
