/*
 * Keeps the state of the session around Node, which builds the messages. Next_Will() fixes the
 * bdSeq of an attempt, Connected() starts the session with that same number, and Birth() has to
 * follow before Data() is of use to a host. A lost connection or an offline host clears born_, so
 * another birth is due. Birth() also sets bornAt_, against which Data() compares the time of each
 * change.
 */
#include "edge.h"

namespace kestrun::mqtt::sparkplug {

using std::chrono::system_clock;

namespace {

Settings Settings_Of(const Config &config)
{
    return {config.sparkplugGroupId, config.sparkplugEdgeNodeId, config.sparkplugDeviceId, config.sparkplugPrimaryHost};
}

} // namespace

Edge::Edge(const Config &config, std::string libraryVersion)
    : node_(Settings_Of(config), std::move(libraryVersion), config.boardId),
      waitForHost_(!config.sparkplugPrimaryHost.empty())
{}

Message Edge::Next_Will()
{
    // 0 to 255, then 0 again.
    const std::int64_t bdSeq = nextBdSeq_.fetch_add(1) & 0xff;
    // The session must carry the number of the will the broker holds, so Connected() reads it from
    // here, not from the counter, which is already one ahead.
    willBdSeq_ = bdSeq;
    return node_.Death(static_cast<std::uint8_t>(bdSeq));
}

std::vector<std::string> Edge::Subscriptions() const
{
    std::vector<std::string> topics = node_.Command_Topics();
    if (const std::string state = node_.State_Topic(); !state.empty())
        topics.push_back(state);
    return topics;
}

bool Edge::Is_Ours(std::string_view topic) const
{
    for (const std::string &ours : Subscriptions())
        if (topic == ours)
            return true;
    return false;
}

std::int64_t Edge::Connected()
{
    connected_ = true;
    born_ = false;
    node_.Start_Session(static_cast<std::uint8_t>(willBdSeq_.load()));
    // After a will with 255 the next run starts from 0.
    return (willBdSeq_.load() + 1) & 0xff;
}

void Edge::Disconnected()
{
    connected_ = false;
    born_ = false;
}

std::vector<Message> Edge::Birth(const Values &values)
{
    bornAt_ = system_clock::now();
    born_ = true;
    return node_.Birth(values, dropped_, bornAt_);
}

std::optional<bool> Edge::Host_State(std::string_view payload)
{
    const std::optional<bool> online = node_.Host_State(payload);
    if (!online)
        return online;
    hostOnline_ = *online;
    // A repeated online leaves born_ alone, so it causes no second birth.
    if (!hostOnline_)
        born_ = false;
    return online;
}

Message Edge::Data(const Change &change)
{
    if (change.dropped != 0) {
        // The metric is a running total: after notices of 3 and 2 changes it says 5, and the next
        // birth repeats that 5.
        dropped_ += change.dropped;
        return node_.Dropped(dropped_, change.time, change.time < bornAt_, system_clock::now());
    }
    // A change this version cannot tell (a queue file of another): counted
    // as dropped.
    const core::Item *item = core::Find_Item(change.name);
    int value = 0;
    try {
        if (item != nullptr)
            value = core::Parse_Value(*item, change.value);
    } catch (const core::InvalidInput &) {
        item = nullptr;
    }
    if (item == nullptr) {
        dropped_ += 1;
        return node_.Dropped(dropped_, change.time, change.time < bornAt_, system_clock::now());
    }
    return node_.Data(*item, value, change.time, change.time < bornAt_, system_clock::now());
}

} // namespace kestrun::mqtt::sparkplug
